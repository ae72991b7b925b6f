#pragma once
// Names of a log file's backups: "<prefix><stamp><ext>", the stamp the UTC
// time of the rotation as "YYYY-MM-DDTHH-MM-SS.mmm", optionally compressed
// by someone else (".gz" after it all).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::log {

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// The stamp of a backup made at `when`.
std::string FormatStamp(Millis when);

struct BackupName {
  Millis time;       // from the stamp
  std::string name;  // without a compression suffix
};

// Reads a directory entry's name as a backup of the file whose name is
// `prefix` + `ext`; nullopt for any other name, including impossible dates and
// times. Never throws but for memory.
std::optional<BackupName> ParseBackupName(std::string name, std::string_view prefix,
                                          std::string_view ext);

}  // namespace quillon::log
