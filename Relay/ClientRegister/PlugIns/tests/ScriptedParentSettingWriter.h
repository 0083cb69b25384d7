#pragma once
#include <mutex>

#include "Relay/ClientRegister/PlugIns/ParentSettingWriter.h"

// The parent switch's writer in a test: each write goes to the client settings, except the one that
// FailWrite chose, which fails without writing. Threads: any.
class ScriptedParentSettingWriter : public ParentSettingWriter {
 public:
  static constexpr int kEveryWrite = -1;

  // From now on the write numbered `number` fails (1: the next one); kEveryWrite: every write;
  // 0: none.
  void FailWrite(int number) {
    const std::lock_guard<std::mutex> hold(lock_);
    failing_ = number;
    writes_ = 0;
  }

  bool Write(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
             UText<UTF8> variable, UText<UTF8> text) override {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ++writes_;
      if (failing_ == kEveryWrite || writes_ == failing_) {
        return false;
      }
    }
    return WriteConfigurationString(kind, application, module, variable, text);
  }

 private:
  std::mutex lock_;
  int failing_ = 0;
  int writes_ = 0;
};
