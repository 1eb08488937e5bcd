// Seeds for the log-escaping target: names with each kind of character the log escapes, and lookalikes.
#include <cstdint>
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  const std::string texts[] = {
      "evil\n2030-01-01 00:00:00 UTC [info] forged\x1b[2J.exe",
      "lit\\n2026-12-18 10:00:00 CST [error] forged.exe",
      "csi \x9b" "31m \xc2\x9b" "1m \xc0\x8a \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x80",
      "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae\xe2\x81\xa6\xd8\x9c\xe2\x80\x8e 签名 😀",
      "\\x9b \\u202e \\033 \\\\ \t\r",
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}
