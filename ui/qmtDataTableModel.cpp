/*
 * Keeps a snapshot of the cursor's rows for Qt views and turns change notices from the table's
 * writer thread into one delayed re-read on the model's own thread. A write calls the observer,
 * which goes through the shared TLink: Notice queues ArmFlush once per burst, ArmFlush starts the
 * single-shot timer, and the timer's Refresh reads the rows, compares them by row identity and
 * emits remove, insert, change or reset signals. Between flushes, data answers from FRows alone
 * and layers the stale, sign, alarm and mark colours by role. DateTimeText formats date-time
 * fields for display.
 */
#include "qmtDataTableModel.h"

#include "qmtTraderHelpers.h"

#include <QColor>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_set>

// Shared by the model and the cursor's observer closure, so the closure never holds a raw model
// pointer that may outlive the model.
struct TqmtDataTableModel::TLink {
  std::mutex Lock;
  TqmtDataTableModel* Model = nullptr;  // cut by the model's destructor
  std::atomic<bool> Posted{false};      // a flush is asked for and has not run yet

  void Notice() {
    // Only the caller that flips Posted from false to true posts; every later write returns here
    // until Refresh stores false again, so a burst of writes queues a single ArmFlush.
    if (Posted.exchange(true)) return;  // one post per burst
    // Reading Model under Lock orders this post against the destructor's cut: either the call is
    // queued while the model exists, or Model is already null and nothing is posted.
    std::lock_guard lGuard(Lock);
    if (Model) QMetaObject::invokeMethod(Model, &TqmtDataTableModel::ArmFlush, Qt::QueuedConnection);
  }
};

// Splits the value into whole days and milliseconds of the day, then turns days into a civil date
// with integer arithmetic only. Example: 25569.5 gives 25569 days and 43200000 ms, z becomes
// 719468, y ends as 1970, m and d as 1, and the text is 1970-01-01 12:00:00.000.
std::string DateTimeText(double aDateTime) {
  // Civil date from days since 1899-12-30 (day 25569 is 1970-01-01).
  const double lMs = std::round(aDateTime * 86400000.0);
  long long lTotalMs = static_cast<long long>(lMs);
  long long lDays = lTotalMs / 86400000;
  long long lDayMs = lTotalMs % 86400000;
  // Integer division truncates toward zero, so a negative value needs a borrow: -0.25 gives 0 days
  // and -21600000 ms, which becomes day -1 and 64800000 ms, that is 1899-12-29 18:00:00.000.
  if (lDayMs < 0) {
    lDayMs += 86400000;
    --lDays;
  }
  long long z = lDays - 25569 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  // The count runs from March, so January and February fall at the end of the count's year and
  // belong to the following calendar year.
  if (m <= 2) ++y;
  char lText[64];
  std::snprintf(lText, sizeof lText, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld", y, m, d, lDayMs / 3600000,
                lDayMs / 60000 % 60, lDayMs / 1000 % 60, lDayMs % 1000);
  return lText;
}

// With no columns given, one column is made per field def, titled with the field's name. Each
// column is resolved to a field index here once, so data never looks fields up by name.
TqmtDataTableModel::TqmtDataTableModel(TqmtDataSet& aCursor, std::vector<TqmtGridColumn> aColumns, QObject* aParent)
    : QAbstractTableModel(aParent), FCursor(aCursor), FColumns(std::move(aColumns)), FLink(std::make_shared<TLink>()) {
  if (FColumns.empty())
    for (const auto& f : FCursor.FieldDefs()) FColumns.push_back({f.Name, QString::fromStdString(f.Name), -1});
  for (const auto& c : FColumns) {
    const int lIndex = FCursor.FindFieldIndex(c.Field);
    // Throws before the link is tied to this model and before any observer is added, so a failed
    // construction leaves nothing on the cursor.
    if (lIndex < 0) throw EDatabaseError("Field '" + c.Field + "' not found");
    FFieldIndex.push_back(lIndex);
    const TFieldType t = FCursor.FieldDefs()[static_cast<std::size_t>(lIndex)].DataType;
    // Only these three types count as numeric: they are right-aligned, may take sign colours and
    // sort as doubles, while every other type, date-time included, sorts as text.
    FNumeric.push_back(t == TFieldType::ftExtended || t == TFieldType::ftCurrency || t == TFieldType::ftInteger);
  }
  FLink->Model = this;
  FTimer.setSingleShot(true);
  FTimer.setInterval(80);
  connect(&FTimer, &QTimer::timeout, this, &TqmtDataTableModel::Refresh);
  FRows = FCursor.Rows();
  FObserver = FCursor.AddObserver([lLink = FLink] { lLink->Notice(); });
}

// The observer is removed first, then the link is cut under its lock, so a notice already running
// either posts before the cut or finds Model null.
TqmtDataTableModel::~TqmtDataTableModel() {
  FCursor.RemoveObserver(FObserver);
  std::lock_guard lGuard(FLink->Lock);
  FLink->Model = nullptr;
}

void TqmtDataTableModel::ArmFlush() {
  // A running timer is left alone, so the flush comes at most one interval after the first notice
  // of a burst and later notices do not push it back.
  if (!FTimer.isActive()) FTimer.start();
}

int TqmtDataTableModel::rowCount(const QModelIndex& aParent) const {
  return aParent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TqmtDataTableModel::columnCount(const QModelIndex& aParent) const {
  return aParent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

QString TqmtDataTableModel::DisplayText(const TqmtValue& aValue, int aField) const {
  const TFieldType t = FCursor.FieldDefs()[static_cast<std::size_t>(aField)].DataType;
  if (t == TFieldType::ftDateTime && std::holds_alternative<double>(aValue))
    return QString::fromStdString(DateTimeText(std::get<double>(aValue)));
  return QString::fromStdString(FCursor.DisplayValue(aField, aValue));
}

QVariant TqmtDataTableModel::data(const QModelIndex& aIndex, int aRole) const {
  if (!aIndex.isValid() || aIndex.row() >= rowCount() || aIndex.column() >= columnCount()) return {};
  const auto c = static_cast<std::size_t>(aIndex.column());
  if (aRole == Qt::DisplayRole) {
    const auto& lValues = *FRows[static_cast<std::size_t>(aIndex.row())].Values;
    const auto f = static_cast<std::size_t>(FFieldIndex[c]);
    return f < lValues.size() ? DisplayText(lValues[f], FFieldIndex[c]) : QString();
  }
  if (aRole == kSortRole) {
    const auto& lValues = *FRows[static_cast<std::size_t>(aIndex.row())].Values;
    const auto f = static_cast<std::size_t>(FFieldIndex[c]);
    if (f >= lValues.size()) return {};
    const std::string lText = TqmtField::ValueToText(lValues[f]);
    if (FNumeric[c]) {
      try {
        return static_cast<double>(TraderStrToFloat(lText));  // "." whatever the locale
      } catch (const std::exception&) {
        return 0.0;
      }
    }
    return QString::fromStdString(lText);
  }
  if (aRole == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::Alignment(FNumeric[c] ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter));
  // Role order sets priority: a stale model greys every cell before sign or alarm colours are
  // looked at, and its tool tip wins over an alarm's, while alarms win over the row mark.
  if (FStale && aRole == Qt::ForegroundRole) return QColor(150, 150, 150);
  if (aRole == Qt::ForegroundRole && FColumns[c].SignColour && FNumeric[c]) return SignColour(aIndex.row(), c);
  if (FStale && aRole == Qt::ToolTipRole) return FStaleSince;
  if (const QString* lAlarm = FAlarmTips.empty() ? nullptr : AlarmTip(aIndex.row())) {
    if (aRole == Qt::BackgroundRole) return QColor(192, 22, 28);
    if (aRole == Qt::ForegroundRole) return QColor(Qt::white);
    if (aRole == Qt::ToolTipRole) return *lAlarm;
  }
  if (aRole == Qt::BackgroundRole && Marked(aIndex.row())) return FMarkBackground;
  if (aRole == Qt::ToolTipRole && Marked(aIndex.row())) return FMarkTip;
  return {};
}

QVariant TqmtDataTableModel::SignColour(int aRow, std::size_t aColumn) const {
  const auto& lValues = *FRows[static_cast<std::size_t>(aRow)].Values;
  const auto f = static_cast<std::size_t>(FFieldIndex[aColumn]);
  if (f >= lValues.size() || std::holds_alternative<std::monostate>(lValues[f])) return {};
  // The sign of what is shown: a change of -0.003 % reads "0.00" and is drawn neither red nor green.
  const QString lShown = DisplayText(lValues[f], FFieldIndex[aColumn]);
  // Any digit other than zero counts: "-0.00" has none and gets no colour, while "-1.25" has some
  // and, starting with a minus, is drawn red.
  const bool lNonZero = std::any_of(lShown.begin(), lShown.end(), [](QChar ch) { return ch.isDigit() && ch != u'0'; });
  if (!lNonZero) return {};
  return lShown.trimmed().startsWith(u'-') ? QColor(200, 0, 0) : QColor(0, 140, 0);
}

// Emits no signal, so cells show the new mark only when a view next asks for their data. An
// unknown field gives index -1, which turns the mark off.
void TqmtDataTableModel::SetRowMark(const std::string& aField, const std::string& aValue, const QColor& aBackground,
                                    const QString& aTip) {
  FMarkField = FCursor.FindFieldIndex(aField);
  FMarkValue = aValue;
  FMarkBackground = aBackground;
  FMarkTip = aTip;
}

void TqmtDataTableModel::SetAlarmRows(const std::string& aField, std::map<std::string, QString> aTips) {
  // Equal tips return before anything changes, the field included; otherwise every cell is
  // signalled for all roles.
  if (aTips == FAlarmTips) return;
  FAlarmField = FCursor.FindFieldIndex(aField);
  FAlarmTips = std::move(aTips);
  if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

const QString* TqmtDataTableModel::AlarmTip(int aRow) const {
  if (FAlarmField < 0) return nullptr;
  const auto& lValues = *FRows[static_cast<std::size_t>(aRow)].Values;
  const auto f = static_cast<std::size_t>(FAlarmField);
  if (f >= lValues.size()) return nullptr;
  const auto lIt = FAlarmTips.find(TqmtField::ValueToText(lValues[f]));
  return lIt == FAlarmTips.end() ? nullptr : &lIt->second;
}

bool TqmtDataTableModel::Marked(int aRow) const {
  if (FMarkField < 0) return false;
  const auto& lValues = *FRows[static_cast<std::size_t>(aRow)].Values;
  const auto f = static_cast<std::size_t>(FMarkField);
  return f < lValues.size() && TqmtField::ValueToText(lValues[f]) == FMarkValue;
}

void TqmtDataTableModel::SetStale(bool aStale, const QString& aSince) {
  if (FStale == aStale && FStaleSince == aSince) return;
  FStale = aStale;
  FStaleSince = aSince;
  if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), {Qt::ForegroundRole, Qt::ToolTipRole});
}

QVariant TqmtDataTableModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const {
  if (aOrientation != Qt::Horizontal || aSection < 0 || aSection >= columnCount()) return {};
  if (aRole == Qt::DisplayRole) return FColumns[static_cast<std::size_t>(aSection)].Title;
  if (aRole == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::Alignment(FNumeric[static_cast<std::size_t>(aSection)] ? Qt::AlignRight | Qt::AlignVCenter
                                                                                          : Qt::AlignLeft | Qt::AlignVCenter));
  return {};
}

const TqmtRowRef* TqmtDataTableModel::Row(int aRow) const {
  return aRow >= 0 && aRow < rowCount() ? &FRows[static_cast<std::size_t>(aRow)] : nullptr;
}

std::string TqmtDataTableModel::Text(int aRow, const std::string& aField) const {
  const TqmtRowRef* r = Row(aRow);
  const int f = FCursor.FindFieldIndex(aField);
  if (!r || f < 0 || static_cast<std::size_t>(f) >= r->Values->size()) return {};
  return TqmtField::ValueToText((*r->Values)[static_cast<std::size_t>(f)]);
}

bool TqmtDataTableModel::MoveCursorTo(int aRow) {
  const TqmtRowRef* r = Row(aRow);
  return r && FCursor.GotoRow(*r);
}

void TqmtDataTableModel::Refresh() {
  // Cleared before reading: a write after this read posts a new flush.
  FLink->Posted.store(false);
  FTimer.stop();
  ++FFlushes;
  std::vector<TqmtRowRef> lNew = FCursor.Rows();
  const int lColumns = columnCount();

  // Rows gone from the table, in runs from the end.
  std::unordered_set<const void*> lNewIds;
  lNewIds.reserve(lNew.size());
  for (const auto& r : lNew) lNewIds.insert(r.Id.get());
  // Walks from the end so that each removal leaves the indices still to visit unchanged. Example:
  // shown A B C D, new A D: D is kept, C starts a run, k moves back over B and stops at A, so rows
  // 1 to 2 go in one call and i resumes at 0.
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(FRows.size()) - 1; i >= 0;) {
    if (lNewIds.count(FRows[static_cast<std::size_t>(i)].Id.get())) {
      --i;
      continue;
    }
    std::ptrdiff_t k = i;
    while (k > 0 && !lNewIds.count(FRows[static_cast<std::size_t>(k - 1)].Id.get())) --k;
    beginRemoveRows(QModelIndex(), static_cast<int>(k), static_cast<int>(i));
    FRows.erase(FRows.begin() + k, FRows.begin() + i + 1);
    endRemoveRows();
    i = k - 1;
  }

  // New rows, in runs, and changed rows; a row that moved (its key was edited) resets the model.
  std::unordered_set<const void*> lOldIds;
  lOldIds.reserve(FRows.size());
  for (const auto& r : FRows) lOldIds.insert(r.Id.get());
  std::vector<std::pair<int, int>> lChanged;  // runs [first, last] in the final rows
  // Merges the new rows against the survivors, with i walking lNew and j walking FRows. Survivors
  // must keep their relative order; a survivor met out of place takes the reset branch.
  std::size_t i = 0, j = 0;
  while (i < lNew.size()) {
    if (j < FRows.size() && FRows[j].Id == lNew[i].Id) {
      // Compares value pointers, not contents: a row rewritten with equal values still counts as
      // changed, and a kept pointer counts as unchanged.
      if (FRows[j].Values != lNew[i].Values) {
        FRows[j].Values = lNew[i].Values;
        if (!lChanged.empty() && lChanged.back().second == static_cast<int>(j) - 1)
          lChanged.back().second = static_cast<int>(j);
        else
          lChanged.emplace_back(static_cast<int>(j), static_cast<int>(j));
      }
      ++i, ++j;
    } else if (!lOldIds.count(lNew[i].Id.get())) {
      // Gathers the whole run of new ids and inserts it at j in one call. Example: shown A D, new
      // A B C D: at i=1 and j=1, B and C are new, so rows 1 to 2 are inserted and D is then
      // matched at j=3.
      std::size_t k = i;
      while (k < lNew.size() && !lOldIds.count(lNew[k].Id.get())) ++k;
      beginInsertRows(QModelIndex(), static_cast<int>(j), static_cast<int>(j + (k - i) - 1));
      FRows.insert(FRows.begin() + static_cast<std::ptrdiff_t>(j), lNew.begin() + static_cast<std::ptrdiff_t>(i),
                   lNew.begin() + static_cast<std::ptrdiff_t>(k));
      endInsertRows();
      j += k - i;
      i = k;
    } else {
      beginResetModel();
      FRows = std::move(lNew);
      endResetModel();
      return;
    }
  }
  // Signalled after the loop with indices into the final rows; inserts happen only at or after the
  // current j, so the runs recorded earlier keep their positions.
  for (const auto& [lFirst, lLast] : lChanged) emit dataChanged(index(lFirst, 0), index(lLast, lColumns - 1), {Qt::DisplayRole});
}
