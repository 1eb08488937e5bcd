#pragma once
// Run-time binding: the "library name + function name" table. Code that the system binds by name calls the
// layer's functions through a Dll/Proc pair, so a library or procedure that is missing fails only the call that
// needs it. Tests switch single functions to missing or failing with a chosen code:
//   in process:  winplat::ForceMissing("crypt32.dll", "CertOpenStore");
//                winplat::ForceFailure("crypt32.dll", "CertOpenStore", 5);
//   in children: WINPLAT_FORCE="crypt32.dll!CertOpenStore=missing;advapi32.dll!CryptSignHashW=0x80090016"
// Library names compare without regard to case. A forced failure does not call the function: it sets the
// last error to the code and returns the function's failure value (0 for flag, handle and pointer results; the
// code itself for status results such as HRESULT and SECURITY_STATUS).
#include <atomic>
#include <type_traits>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/types.h"

namespace winplat {

enum class ResultKind {
  Flag,    // BOOL, handle or pointer: 0 is failure
  Status,  // HRESULT / SECURITY_STATUS: the code is the result
};

// Registers a procedure under a library. Done by the layer for its own functions; other libraries of the
// project add theirs the same way (explicitly, before first use).
void RegisterProc(std::string_view library, std::string_view name, void* address, const std::type_info& type,
                  ResultKind kind);
template <typename Fn>
void RegisterProc(std::string_view library, std::string_view name, Fn* fn, ResultKind kind) {
  RegisterProc(library, name, reinterpret_cast<void*>(fn), typeid(Fn*), kind);
}
// Names a procedure the table knows but this layer does not provide (yet): calls fail as missing.
void DeclareProc(std::string_view library, std::string_view name);

// Test switches.
void ForceMissing(std::string_view library, std::string_view name);
void ForceLibraryMissing(std::string_view library);
void ForceFailure(std::string_view library, std::string_view name, DWORD code);
// The same after `calls` calls of the procedure have gone through (a second call of a size query, say).
void ForceFailureAfter(std::string_view library, std::string_view name, DWORD code, unsigned calls);
// Calls report success without running: outputs stay as the caller set them (a size query answering 0, say).
void ForceSuccess(std::string_view library, std::string_view name);
void ClearForced();

struct ResolvedProc {
  void* address = nullptr;
  const std::type_info* type = nullptr;
  ResultKind kind = ResultKind::Flag;
  bool forced_failure = false;
  DWORD forced_code = 0;
  bool forced_success = false;
};

class Dll {
 public:
  explicit Dll(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  // Loads on first use; fails with ERROR_MOD_NOT_FOUND as the code when the library is unknown or forced
  // missing.
  common::Status Load() const;

 private:
  std::string name_;
};

class Proc {
 public:
  Proc(const Dll& dll, std::string name) : dll_(&dll), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  const Dll& Library() const { return *dll_; }

  // Resolves the procedure (its library first); the error names the procedure and the library and carries the
  // system's reason (code ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND).
  common::Result<ResolvedProc> Find() const;

  // Calls the procedure with the signature Fn (checked against the registered one). The error is a binding
  // failure; a failing call is reported through its own result and GetLastError().
  template <typename Fn, typename... A>
  auto Call(A&&... args) const -> common::Result<decltype(std::declval<Fn*>()(std::forward<A>(args)...))> {
    using R = decltype(std::declval<Fn*>()(std::forward<A>(args)...));
    auto p = Find();
    if (!p) return std::unexpected(p.error());
    if (*p->type != typeid(Fn*)) return common::Failf("{}: called with a different signature", name_);
    if (p->forced_failure) {
      SetLastError(p->forced_code);
      if constexpr (std::is_void_v<R>) {
        return {};
      } else if (p->kind == ResultKind::Status) {
        if constexpr (std::is_integral_v<R>) return static_cast<R>(p->forced_code);
        else return R{};
      } else {
        return R{};
      }
    }
    if constexpr (std::is_integral_v<R>) {
      if (p->forced_success) return static_cast<R>(p->kind == ResultKind::Status ? 0 : 1);
    }
    auto fn = reinterpret_cast<Fn*>(p->address);
    if constexpr (std::is_void_v<R>) {
      fn(std::forward<A>(args)...);
      return {};
    } else {
      return fn(std::forward<A>(args)...);
    }
  }

 private:
  const Dll* dll_;
  std::string name_;
};

// Every registered (library, procedure) pair, for listings and tests.
std::vector<std::pair<std::string, std::string>> RegisteredProcs();

}  // namespace winplat
