/*
 * Writes a diagnostic or software-version record into a zeroed array of its datagram's size, each
 * field at its wire offset, with multi-byte numbers in big-endian order and versions byte by byte.
 */
#include "nvr/nvr_encode.hpp"

#include <cstddef>

namespace quillon::nvr {

namespace {

template <typename T>
void putBigEndian(std::uint8_t* to, T value) {
  // Fills from the last byte back, taking the low byte each time: 0x8040 puts 0x40 in to[1], then
  // 0x80 in to[0]. Testing before the decrement stops the unsigned index at 0.
  for (std::size_t i = sizeof(T); i-- > 0;) {
    to[i] = static_cast<std::uint8_t>(value & 0xFFU);
    value = static_cast<T>(value >> 8);
  }
}

void putVersion(std::uint8_t* to, const NvrVersion& version) {
  to[0] = version.V;
  to[1] = version.X;
  to[2] = version.Y;
  to[3] = version.Z;
}

}  // namespace

std::array<std::uint8_t, kDiagMessageSize> encodeDiagMessage(const DiagMessage& message) {
  std::array<std::uint8_t, kDiagMessageSize> bytes{};
  bytes[0] = message.SystemLifeSign;
  bytes[1] = message.IProtectRecOnHD;
  putBigEndian(&bytes[2], message.IGenSystemMod);
  bytes[4] = message.FTempSensorDVR;
  bytes[5] = message.FTempSensStor;
  putBigEndian(&bytes[6], message.DiagDVR);
  putBigEndian(&bytes[8], message.DiagCammBvk1);
  putBigEndian(&bytes[12], message.DiagCamABv5);
  putBigEndian(&bytes[16], message.DiagCamABv6);
  putBigEndian(&bytes[20], message.DiagCammBv7);
  putBigEndian(&bytes[24], message.DiagCamABv34);
  putBigEndian(&bytes[28], message.DiagCammBvk2);
  return bytes;
}

std::array<std::uint8_t, kSwvMessageSize> encodeSwvMessage(const NvrSwvMessage& message) {
  std::array<std::uint8_t, kSwvMessageSize> bytes{};
  putVersion(&bytes[0], message.DVRSysSwV);
  putVersion(&bytes[4], message.DVRSysCfgV);
  bytes[8] = message.DVRIHwV.X;
  bytes[9] = message.DVRIHwV.Y;
  // The 38 versions of 4 bytes run from 10 up to 162; bytes 162 to 255 keep their initial zero.
  std::size_t offset = 10;
  for (const auto& [field, name] : kCameraVersionFields) {
    putVersion(&bytes[offset], message.*field);
    offset += 4;
  }
  return bytes;
}

}  // namespace quillon::nvr
