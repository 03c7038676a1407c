// Message: one message as a client received it, copied out of the wire bytes
// so it outlives the receive buffer. content holds the raw content bytes;
// value is their decoding, valid only when valueDecoded is set (content that is
// empty, cut short or of an unknown type leaves it unset).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/value.h"
#include "foundation/error_codes.h"
#include "protocol/wire_message.h"

namespace kest::client {

struct Message {
  Code errorCode = kOk;
  std::string subject;
  std::string senderID;
  std::vector<std::string> recipients;
  std::vector<std::uint8_t> content;
  Value value;
  bool valueDecoded = false;

  // Copies the fields out of a parsed message and decodes its content.
  static Message From(const protocol::WireMessage& wire);

  // One readable line, as the command-line client prints it:
  //   <- System Logon [bob] code 0 (ok): "chat"
  //   <- System JoinGroup [bob] code ErrBadGroupName 0x800414BE: "@x"
  //   <- alice "Hi there" [bob, "@a,b"] code 0 (ok): 1
  // A sender, subject or recipient holding blanks, control bytes, quotes,
  // commas or brackets is shown quoted, with the escapes of a string value.
  // Content that does not decode is shown as its size and first bytes in hex.
  std::string Describe() const;
};

// "0 (ok)", "ErrBadMessage 0x800414B1", or "0x12345678" for a value that is not
// one of the system's codes.
std::string DescribeCode(Code code);

}  // namespace kest::client
