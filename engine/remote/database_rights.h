#pragma once
// Database rights: what a user may do on one database of the server. A set of
// bits, 32 bits wide in files and on the wire; bits 0..10 have a meaning.
#include <cstdint>
#include <string_view>

namespace vorlek {

enum class TDatabaseRight : uint8_t {
  Read = 0,
  Insert = 1,
  Update = 2,
  Delete = 3,
  Create = 4,
  Alter = 5,
  Drop = 6,
  Rename = 7,
  Maintain = 8,
  Backup = 9,
  Restore = 10,
};
inline constexpr int kDatabaseRightCount = 11;

using TDatabaseRights = uint32_t;

constexpr TDatabaseRights RightBit(TDatabaseRight right) { return TDatabaseRights{1} << static_cast<uint8_t>(right); }
constexpr bool HasRight(TDatabaseRights rights, TDatabaseRight right) { return (rights & RightBit(right)) != 0; }

// Every right: administrators and the in-memory database.
inline constexpr TDatabaseRights kAllDatabaseRights = (TDatabaseRights{1} << kDatabaseRightCount) - 1;

}  // namespace vorlek
