#pragma once
// The daily log: one file per day, "<LogDir>/<FilePrefix><yyyyMMdd>.log", lines "[MM-dd hh:mm:ss] text" with
// CR LF, UTF-8. The date is fixed when the logger is activated.
//
// Several runs may write the same day's file at once: each holds a shared lock on it while it is open, lines
// are appended whole with one write each, and a run that ends with the file still empty deletes it only when
// no other run holds it (an exclusive lock it can take without waiting).
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Tarlow/Rtl.h"

namespace tarlow {

class TLogger {
 public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;

  TLogger();
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  bool GetActive() const { return FActive; }
  // Opens (true) or closes (false) the day's file; setting the current value again does nothing. Opening
  // raises EOSError when the folder or the file cannot be made.
  void SetActive(bool Value);

  // Every line is also put at the top of this list, when one is attached (newest first).
  std::vector<std::string>* GetItems() const { return FItems; }
  void SetItems(std::vector<std::string>* Items) { FItems = Items; }
  const std::string& GetLogDir() const { return FLogDir; }
  void SetLogDir(std::string Dir) { FLogDir = std::move(Dir); }
  const std::string& GetFilePrefix() const { return FFilePrefix; }
  void SetFilePrefix(std::string Prefix) { FFilePrefix = std::move(Prefix); }
  const std::string& GetCurrFileName() const { return FCurrFileName; }

  void Log(std::string_view S);
  void Log(std::string_view Fmt, std::initializer_list<TVarRec> Args) { Log(Format(Fmt, Args)); }

  // The clock of the date and the time prefixes (tests move it).
  void SetClock(TClock Clock) { FNow = std::move(Clock); }

 private:
  void OpenLogFile();

  bool FActive = false;
  std::vector<std::string>* FItems = nullptr;
  int FFile = -1;
  std::string FLogDir;
  std::string FFilePrefix;
  std::string FCurrFileName;
  std::mutex FFileLock;
  std::mutex FItemsLock;
  TClock FNow;
};

}  // namespace tarlow
