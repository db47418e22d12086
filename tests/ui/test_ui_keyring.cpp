// The secret in a real keyring (gnome-keyring's Secret Service on a bus of the test's own, see
// tests/with_keyring.sh): entries apart per key and market; a secret found in the settings file
// moves to the keyring when the dialog closes and the file keeps none; the next dialog and the
// command-line client sign in from the keyring; a private key kept there still signs once its file
// is gone; a cleared secret leaves the keyring.
#include <QTest>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "qmtSecretStore.h"
#include "qmtTraderClient_Binance.h"
#include "qmtTraderLogin.h"
#include "qmtTraderSettings.h"
#include "sim_exchange.h"
#include "test_keys.h"
#include "ui_test_support.h"

using namespace qmt_ui_test;

class TestKeyring : public QObject {
  Q_OBJECT
public:
  explicit TestKeyring(const std::filesystem::path& aFolder) : FFolder(aFolder), FFile((aFolder / "qmtTrader.ini").string()) {
    SetTraderSettingsFileName(FFile);
  }

private:
  std::filesystem::path FFolder;
  std::string FFile;

  std::string FileText() const { return qmt_ui_test::FileText(FFile); }
  void WriteFile(const std::string& aText) const {
    std::filesystem::remove(FFile);
    std::ofstream(FFile) << aText;
    ::chmod(FFile.c_str(), 0600);
  }
  static std::string Kept(const std::string& aKey, const std::string& aMarket) {
    const TqmtSecretResult r = TqmtSecretStore::Read(aKey, aMarket, 10000);
    return r.Ok() ? r.Secret : r.Outcome == TqmtSecretOutcome::soNotFound ? "<none>" : "<failed: " + r.Why + ">";
  }
  static void ForgetAddresses() {
    for (int i = 0; i <= static_cast<int>(TqmtBinanceAddress::FuturesUSDTTestWSAPI); ++i)
      SetBinanceAddress(static_cast<TqmtBinanceAddress>(i), "");
  }
  // qmt-cli's exit code and output for a command against the simulated exchange, the key alone given.
  static std::pair<int, std::string> RunCli(const std::string& aExchange, const std::string& aArgs) {
    const std::string lCommand = "QMT_API_KEY=qmt-sim-key timeout 60 " + std::string(QMT_CLI) + " --settings /nonexistent/qmt-cli.ini --exchange " +
                                 aExchange + " " + aArgs + " 2>&1";
    FILE* p = ::popen(lCommand.c_str(), "r");
    std::string lOut;
    char lBuffer[512];
    while (size_t n = std::fread(lBuffer, 1, sizeof lBuffer, p)) lOut.append(lBuffer, n);
    const int lStatus = ::pclose(p);
    return {WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : -1, lOut};
  }

private slots:
  void cleanup() { ScreenshotIfFailed(); }

  void entriesArePerKeyAndMarket() {
    QVERIFY(TqmtSecretStore::Available());
    const std::string lPem = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
    QVERIFY(TqmtSecretStore::Write("key-a", "spot", "secret-a-spot").Ok());
    QVERIFY(TqmtSecretStore::Write("key-a", "usdm", lPem).Ok());
    QVERIFY(TqmtSecretStore::Write("key-b", "spot", "secret-b-spot").Ok());
    QCOMPARE(Kept("key-a", "spot"), std::string("secret-a-spot"));
    QCOMPARE(Kept("key-a", "usdm"), lPem);  // several lines, kept whole
    QCOMPARE(Kept("key-b", "spot"), std::string("secret-b-spot"));
    QCOMPARE(Kept("key-a", "coinm"), std::string("<none>"));
    QCOMPARE(Kept("key-a", "spot-testnet"), std::string("<none>"));
    QVERIFY(TqmtSecretStore::Write("key-a", "spot", "secret-a-new").Ok());
    QCOMPARE(Kept("key-a", "spot"), std::string("secret-a-new"));
    for (const auto& [k, m] : {std::pair{"key-a", "spot"}, {"key-a", "usdm"}, {"key-b", "spot"}}) QVERIFY(TqmtSecretStore::Remove(k, m).Ok());
    QCOMPARE(Kept("key-a", "spot"), std::string("<none>"));
    QCOMPARE(TqmtSecretStore::MarketName(true, 1, true), std::string("coinm-testnet"));
  }

  // The secret in the file moves to the keyring at sign-in; the file holds none afterwards, and
  // the next dialog, a start-up sign-in and the command-line client all find it there.
  void aSecretInTheFileMovesToTheKeyring() {
    qmt_test::SimExchange lExchange;
    lExchange.PointAt();
    WriteFile("[SETTINGS]\nApiKey=qmt-sim-key\nApiSecret=qmt-sim-secret\nFutures=0\n");
    {
      TFRMTraderLogin_Binance d;
      QCOMPARE(d.lblKeyring->text(), QString());
      QCOMPARE(d.txtApiSecret->text(), QString("qmt-sim-secret"));
      d.open();
      QVERIFY(QTest::qWaitForWindowExposed(&d));
      QTest::mouseClick(d.btnOk, Qt::LeftButton);
      QVERIFY(WaitFor([&] { return d.result() == QDialog::Accepted; }, 30000));
      GetTraderClientBinance().Disconnect();
    }
    QVERIFY2(FileText().find("ApiSecret=\n") != std::string::npos, FileText().c_str());
    QVERIFY(FileText().find("qmt-sim-secret") == std::string::npos);
    QCOMPARE(Kept("qmt-sim-key", "spot"), std::string("qmt-sim-secret"));
    {
      TFRMTraderLogin_Binance d;
      QCOMPARE(d.txtApiSecret->text(), QString("qmt-sim-secret"));
      QVERIFY(d.SignInWithStoredSettings());
      QVERIFY(GetTraderClientBinance().Connected());
      GetTraderClientBinance().Disconnect();
    }
    QVERIFY(FileText().find("qmt-sim-secret") == std::string::npos);
    const auto [lCode, lOut] = RunCli("http://127.0.0.1:" + std::to_string(lExchange.Port(0)), "balances");
    QVERIFY2(lCode == 0, lOut.c_str());
    QVERIFY2(lOut.find("USDT") != std::string::npos, lOut.c_str());

    // Cleared by the user: gone from the keyring, and the client has nothing to sign with.
    {
      TFRMTraderLogin_Binance d;
      d.txtApiSecret->clear();
      d.reject();
    }
    QCOMPARE(Kept("qmt-sim-key", "spot"), std::string("<none>"));
    const auto [lCode2, lOut2] = RunCli("http://127.0.0.1:" + std::to_string(lExchange.Port(0)), "balances");
    QVERIFY2(lCode2 != 0, lOut2.c_str());
    ForgetAddresses();
  }

  // An Ed25519 key's PEM text is kept as the secret would be; its file may then go.
  void aPrivateKeyIsKeptInTheKeyring() {
    const qmt_test::TestKey k = qmt_test::FreshKey(EVP_PKEY_ED25519);
    const auto lDir = FFolder / "keys";
    std::filesystem::create_directories(lDir);
    const std::string lPublic = (lDir / "public.pem").string(), lPrivate = (lDir / "private.pem").string();
    std::ofstream(lPublic) << k.Public;
    std::ofstream(lPrivate) << k.Private;
    ::chmod(lPrivate.c_str(), 0600);
    qmt_test::SimExchange lExchange({"--api-public-key", lPublic});
    lExchange.PointAt();
    WriteFile("[SETTINGS]\nApiKey=qmt-sim-key\nApiSecret=\nFutures=0\nKeyFile=" + lPrivate + "\n");
    {
      TFRMTraderLogin_Binance d;
      QVERIFY(d.SignInWithStoredSettings());
      GetTraderClientBinance().Disconnect();
    }
    QCOMPARE(Kept("qmt-sim-key", "spot"), k.Private);
    QVERIFY(FileText().find("BEGIN") == std::string::npos);
    std::filesystem::remove(lPrivate);
    {
      TFRMTraderLogin_Binance d;
      QVERIFY(d.SignInWithStoredSettings());
      QVERIFY(GetTraderClientBinance().Connected());
      GetTraderClientBinance().Disconnect();
    }
    const auto [lCode, lOut] = RunCli("http://127.0.0.1:" + std::to_string(lExchange.Port(0)), "balances");
    QVERIFY2(lCode == 0, lOut.c_str());
    QVERIFY(TqmtSecretStore::Remove("qmt-sim-key", "spot").Ok());
    ForgetAddresses();
  }
};

QMT_UI_TEST_MAIN(TestKeyring)
#include "test_ui_keyring.moc"
