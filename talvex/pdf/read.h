#pragma once
// Reading a PDF document: the newest cross-reference section found from the file's tail, the chain of
// tables and cross-reference streams (hybrid files included), then the loading pass that sets up
// decryption, unpacks object streams and reads and checks every object. The pass keeps neither the objects
// it reads nor stream data: the table holds 16 bytes an entry, an object is read again when its entry is
// asked for (XRefTable::Find, Dereference), and stream data when a caller asks for it (Context::StreamRaw).
//
// Deliberate limits kept from the reader's contract: only the last 512 bytes are searched for
// "startxref" (smaller files are refused), and headers other than %PDF-1.0 to %PDF-1.7 are refused.
#include <memory>
#include <string>

#include "talvex/pdf/context.h"

namespace marlune {

enum ReadErrorKind : int {
  kEof = 300,  // the end of the file where more bytes were needed
};

Result<std::unique_ptr<Context>> ReadFile(const std::string& path, std::shared_ptr<Configuration> conf);
Result<std::unique_ptr<Context>> Read(std::shared_ptr<const Source> rs, std::string file_name, int64_t file_size,
                                      std::shared_ptr<Configuration> conf);

}  // namespace marlune
