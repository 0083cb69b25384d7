#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/AsyncDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncDataWriter.h"

// What the senders' tests read back: an answer cut into its head lines (without CR LF) and its
// body, a writer that collects what a reader hands it, and the bytes of their files.

// The bytes 0, 1, ..., 250, 0, 1, ... of the given length: a file whose every range differs.
inline std::string Pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

struct AnswerText {
  std::vector<std::string> head;  // status line first; the blank line not included
  std::string body;
  bool complete = false;  // a blank line ended the head

  // The value of the first head line "name: value" (name compared exactly); empty when none.
  std::string Header(const std::string& name) const {
    for (const std::string& line : head) {
      if (line.compare(0, name.size() + 2, name + ": ") == 0) {
        return line.substr(name.size() + 2);
      }
    }
    return "";
  }
};

inline AnswerText ParseAnswer(const std::string& bytes) {
  AnswerText answer;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      break;
    }
    if (end == at) {
      answer.complete = true;
      answer.body = bytes.substr(end + 2);
      return answer;
    }
    answer.head.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  return answer;
}

// Takes at most `perWrite` bytes per call (a socket with that much room) into a string.
class CollectingWriter : public AsyncDataWriter {
 public:
  explicit CollectingWriter(std::size_t perWrite = SIZE_MAX) : perWrite_(perWrite) {}
  void Write(ConstByteRange& range) override {
    const std::size_t n = std::min(range.Length(), perWrite_);
    bytes.append(range.begin, n);
    range.begin += n;
  }

  std::string bytes;

 private:
  std::size_t perWrite_;
};

// Reads the whole answer with the given allowance per call; stops after `limit` calls.
inline std::string ReadAll(AsyncDataReader& reader, std::uint32_t allowance,
                           std::size_t perWrite = SIZE_MAX, int limit = 1'000'000) {
  CollectingWriter writer(perWrite);
  for (int call = 0; call < limit && !reader.IsDone(); ++call) {
    reader.Read(writer, allowance);
  }
  return writer.bytes;
}
