#pragma once
// The small run-time library Tarlow's units stand on: the error classes with their class names (the error
// report prints them), the printf-like Format of the texts ('%s', '%d', '%x' in upper case, widths and
// precision), the list splitter, the file-mask matcher, the boolean conversion of attribute values, a thread
// whose body never lets an error escape, and the console writer (CR LF kept as written).
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace tarlow {

inline constexpr std::string_view sLineBreak = "\r\n";

// ---- errors ----

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const { return FMessage; }
  virtual const char* ClassName() const { return "Exception"; }

 private:
  std::string FMessage;
};

#define TARLOW_EXCEPTION(Name, Base)                                \
  class Name : public Base {                                        \
   public:                                                          \
    using Base::Base;                                               \
    const char* ClassName() const override { return #Name; }        \
  }

// A system call's failure with its code.
class EOSError : public Exception {
 public:
  EOSError(std::string message, uint32_t code) : Exception(std::move(message)), FErrorCode(code) {}
  const char* ClassName() const override { return "EOSError"; }
  uint32_t ErrorCode() const { return FErrorCode; }

 private:
  uint32_t FErrorCode;
};

TARLOW_EXCEPTION(EConvertError, Exception);
TARLOW_EXCEPTION(EVariantTypeCastError, Exception);
TARLOW_EXCEPTION(EMaskException, Exception);
TARLOW_EXCEPTION(EInOutError, Exception);
TARLOW_EXCEPTION(EXMLDocError, Exception);
TARLOW_EXCEPTION(EDirectoryNotFoundException, Exception);
TARLOW_EXCEPTION(ENotImplemented, Exception);

// The system's text for a Windows error code, trailing blanks, line ends and full stops dropped; empty when
// the system has none.
std::string SysErrorMessage(uint32_t code);
// EOSError for a Windows error code: "System Error.  Code: N. <text>".
[[noreturn]] void RaiseLastOSError(uint32_t code);
// EOSError for an errno value, with `context` in front of the text.
[[noreturn]] void RaiseErrno(const std::string& context, int err);

// ---- Format ----

using TVarRec = std::variant<std::string, int64_t>;
inline TVarRec Arg(std::string_view s) { return std::string(s); }
inline TVarRec Arg(const char* s) { return std::string(s); }
inline TVarRec Arg(const std::string& s) { return s; }
template <typename I>
  requires std::is_integral_v<I>
TVarRec Arg(I v) {
  return static_cast<int64_t>(v);
}

// The directives: '%' [-] [width] [. precision] (s | d | x | X), and "%%". '%x' writes upper-case digits of the
// value taken as 32 bits when it fits there (a negative Integer shows as its two's complement); precision pads
// numbers with zeros, '-' aligns left within the width. A directive that does not fit its argument raises
// EConvertError.
std::string Format(std::string_view fmt, std::initializer_list<TVarRec> args);
template <typename... A>
std::string FormatA(std::string_view fmt, const A&... args) {
  return Format(fmt, {Arg(args)...});
}

// ---- texts ----

// Splits `content` into items ending at a separator, CR or LF; `whitespace` characters, CR and LF at an
// item's start are skipped; empty items are dropped. A single or double quote opens a stretch that the next
// quote of the same kind closes (an unclosed one runs to the end): separators inside it belong to the item,
// and the quotes stay in it.
std::vector<std::string> ExtractStrings(std::string_view separators, std::string_view whitespace,
                                        std::string_view content);

// Whether all of `name` matches `mask`, without regard to case: '*' any run of characters (path separators
// too), '?' one character, "[set]" one character of the set (ranges "a-z"; "[!...]" the others). A set that
// is not closed raises EMaskException.
bool MatchesMask(std::string_view name, std::string_view mask);

// An attribute value as a boolean: "true"/"false" in any case, or a number (0 false, any other true); anything
// else, and a missing value, raises EVariantTypeCastError.
bool VarToBool(const std::string* value);

// Upper case of ASCII letters only.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// Upper case, then ordinal comparison, of UTF-8 texts (every letter folded, not only ASCII).
bool SameText(std::string_view a, std::string_view b);

// ---- console ----

// Writes the bytes to standard output as they are (no line-end translation), flushing at once.
void Write(std::string_view s);
// The same followed by CR LF.
void WriteLn(std::string_view s = {});
// Writes to standard error.
void WriteErr(std::string_view s);

// ---- threads ----

// A thread created suspended: Start runs Execute on a new thread, WaitFor joins it. An error escaping
// Execute is kept in FatalException instead of ending the process.
class TThread {
 public:
  TThread() = default;
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  void Start();
  void WaitFor();
  std::exception_ptr FatalException() const { return FFatalException; }

 protected:
  virtual void Execute() = 0;

 private:
  std::thread FThread;
  std::exception_ptr FFatalException;
};

}  // namespace tarlow
