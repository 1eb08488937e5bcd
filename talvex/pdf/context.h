#pragma once
// One document being read: the caller's configuration (shared, so the reader's Offset reaches the caller),
// the cross-reference table and the state of the reading, with the byte source the document comes from.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "talvex/pdf/limits.h"
#include "talvex/pdf/xref.h"

namespace marlune {

struct Configuration {
  bool Reader15 = true;
  bool DecodeAllStreams = false;
  int64_t ValidationMode = 1;
  std::string Eol = "\n";
  bool WriteObjectStream = true;
  bool WriteXRefStream = true;
  bool CollectStats = true;
  std::string StatsFileName;
  std::string UserPW;  // never logged
  std::optional<std::string> UserPWNew;
  std::string OwnerPW;  // never logged
  std::optional<std::string> OwnerPWNew;
  bool EncryptUsingAES = true;
  bool EncryptUsing128BitKey = true;
  int16_t UserAccessPermissions = static_cast<int16_t>(0xF0C3);
  int64_t Mode = 0;
  int64_t Offset = 0;
  // Bound on the decoded size of one stream (object and cross-reference streams are decoded while reading).
  int64_t MaxDecodedStreamSize = kMaxDecodedStreamSize;
};

std::shared_ptr<Configuration> NewDefaultConfiguration();

// Random access to the document's bytes: a file read with pread, or bytes in memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t Size() const = 0;
  // Up to n bytes at off; fewer only at the end.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) const = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) const override;

 private:
  std::string bytes_;
};

// Holds the file open for the context's lifetime so stream data can be read when asked for.
class FileSource : public Source {
 public:
  static Result<std::shared_ptr<FileSource>> Open(const std::string& path);
  // A source over a file the caller already holds open (its own descriptor, duplicated), so the document
  // read is the very file the caller hashes and copies, even if the path is replaced meanwhile.
  static Result<std::shared_ptr<FileSource>> FromDescriptor(int fd);
  ~FileSource() override;
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) const override;

 private:
  FileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  int fd_;
  int64_t size_;
};

struct ReadContext {
  std::string FileName;
  int64_t FileSize = 0;
  std::shared_ptr<const Source> rs;
  int64_t BinaryTotalSize = 0;
  bool Linearized = false;
  bool Hybrid = false;
  bool UsingObjectStreams = false;
  IntSet ObjectStreams;
  bool UsingXRefStreams = false;
  IntSet XRefStreams;
};

// The decoded text of one object stream and where each of its objects starts in it: an object it holds is
// parsed again from here when asked for, rather than every parsed object being kept.
struct ObjectStreamText {
  std::string Content;
  std::vector<size_t> Starts;
};

struct Context {
  std::shared_ptr<Configuration> Conf;
  XRefTable Table;
  ReadContext Read;

  // The encoded bytes of a stream read from this document, decrypted where the document is encrypted.
  // Loaded from the source on first use and kept in the stream's Raw.
  Result<const std::string*> StreamRaw(StreamDict& sd);
  // The same without keeping them.
  Result<std::string> ReadStreamRaw(const StreamDict& sd) const;
  // Decoded content (Raw through the filters), kept in Content.
  Result<const std::string*> StreamContent(StreamDict& sd);

  // Objects whose lookup is in progress (a lookup that comes back to one of them is a cycle).
  std::set<int64_t> lookups_in_progress;
  // Object streams read and checked, by number.
  std::map<int64_t, ObjectStreamText> object_streams;
};

std::unique_ptr<Context> NewContext(std::shared_ptr<const Source> rs, std::string file_name, int64_t file_size,
                                    std::shared_ptr<Configuration> conf);

}  // namespace marlune
