#pragma once
// The login block of REQUEST_LOGIN, on both listeners:
//
//   request parameters: block length (u32), then the block itself
//   block (enciphered with the connection's cipher, a multiple of 8 bytes,
//   at most 512):
//     1 byte   user name length u
//     u bytes  user name
//     1 byte   password length p
//     p bytes  password
//     zero bytes up to the end
#include <string>

namespace vorlek {

class TRequestContext;

struct TLoginBlock {
  std::string user;
  std::string password;
};

// Reads and deciphers the block; false when it is malformed (a failed login
// for the caller). The deciphered bytes are wiped before returning.
bool ReadLoginBlock(TRequestContext& context, TLoginBlock& login);

}  // namespace vorlek
