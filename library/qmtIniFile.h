// A settings file in the plain INI format: "[SECTION]" lines, then "key=value" lines. Every read and
// every write goes straight to the file; nothing is cached between calls, so two objects (or two
// programs) on one file always see each other's last write.
//
// A write replaces the whole file through a temporary file of its own (a unique name made with
// O_EXCL) and one rename, then syncs the folder, so a crash never leaves half a file. The file may
// hold secrets: it is created, and rewritten, readable by its owner only (0600), and never read or
// written through a symbolic link (a link at its name reads as no file, and a write refuses it).
// Keys compare as written; section names without regard to ASCII case. Values are kept as typed
// (no quoting, no escapes): a line break in a value is written as a space.
//
// Threads and processes: calls are serialised by an internal lock, and every read-modify-write
// holds an advisory lock (flock on "<file>.lock") against other processes, so two programs writing
// at once never lose each other's keys.
#pragma once

#include <mutex>
#include <string>
#include <vector>

// aText as the whole of aFileName, written as settings files are (a temporary file of its own,
// synced, then one rename and a sync of the folder; owner-only, never through a link): a crash
// leaves the old file or the new one, never half of either. Raises Exception "Cannot write
// <aWhat> <file>: <reason>".
void WriteFileAtomically(const std::string& aFileName, const std::string& aText, const std::string& aWhat);

class TqmtIniFile {
public:
  explicit TqmtIniFile(std::string aFileName) : FFileName(std::move(aFileName)) {}

  const std::string& FileName() const { return FFileName; }

  // The value, or aDefault when the file, the section or the key is absent or unreadable.
  std::string ReadString(const std::string& aSection, const std::string& aKey, const std::string& aDefault) const;
  // A decimal integer (surrounding blanks allowed); anything else gives aDefault.
  int ReadInteger(const std::string& aSection, const std::string& aKey, int aDefault) const;
  // Read as an integer: true when not 0.
  bool ReadBool(const std::string& aSection, const std::string& aKey, bool aDefault) const;
  bool SectionExists(const std::string& aSection) const;

  // Why the file is there but cannot be read, in one line ("" when it can be, or is not there). Such
  // a file is never written: every write and erase leaves it as it is (and says nothing), so that
  // what it holds is not replaced by the little that was set since.
  std::string Problem() const;
  // Raise Exception with the file name and the system's reason when the file cannot be written.
  void WriteString(const std::string& aSection, const std::string& aKey, const std::string& aValue);
  void WriteInteger(const std::string& aSection, const std::string& aKey, int aValue);
  // Written as 1 or 0.
  void WriteBool(const std::string& aSection, const std::string& aKey, bool aValue);
  void EraseSection(const std::string& aSection);
  // Several writes in one read-modify-write, so one sync of the file (a whole section, a list of
  // sections): aErase's sections go first, then each entry is written as WriteString writes it.
  struct TEntry {
    std::string Section, Key, Value;
  };
  void WriteMany(const std::vector<TEntry>& aEntries, const std::vector<std::string>& aErase = {});

private:
  std::string FFileName;
  mutable std::mutex FLock;
};
