#include "core/Blob.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/base/hex.h"

namespace Tessaviro {

CBlob::CBlob(const BYTE* data, DWORD length) { assign(data, length); }

CBlob::CBlob(DWORD length) : m_length(length), m_data(new BYTE[length]()), m_capacity(length) {}

CBlob::CBlob(const CBlob& other) { assign(other.m_data, other.m_length); }

CBlob::CBlob(CBlob&& other) noexcept { swap(other); }

CBlob::~CBlob() { delete[] m_data; }

CBlob& CBlob::operator=(const CBlob& other) {
  assign(other.m_data, other.m_length);
  return *this;
}

CBlob& CBlob::operator=(CBlob&& other) noexcept {
  if (this != &other) {
    CBlob taken(std::move(other));
    swap(taken);
  }
  return *this;
}

void CBlob::reserve(DWORD capacity) {
  if (capacity <= m_capacity && m_data != nullptr) return;
  BYTE* block = new BYTE[capacity]();
  if (m_length != 0) std::memcpy(block, m_data, m_length);
  delete[] m_data;
  m_data = block;
  m_capacity = capacity;
}

void CBlob::resize(DWORD length) {
  if (length > m_length) {
    reserve(length);
    // Bytes past the old length may be left over from an earlier, longer value.
    std::memset(m_data + m_length, 0, length - m_length);
  }
  m_length = length;
}

void CBlob::assign(const BYTE* data, DWORD length) {
  // The new block is filled before the old one goes, so a source inside the own block is safe.
  BYTE* block = nullptr;
  if (length != 0) {
    block = new BYTE[length];
    std::memcpy(block, data, length);
  }
  delete[] m_data;
  m_data = block;
  m_length = length;
  m_capacity = length;
}

void CBlob::swap(CBlob& other) noexcept {
  if (this == &other) return;
  std::swap(m_length, other.m_length);
  std::swap(m_data, other.m_data);
  std::swap(m_capacity, other.m_capacity);
}

CBlob& CBlob::append(const CBlob& other) {
  // Taken before resizing: `other` may be this blob, whose block the resize replaces.
  const DWORD added = other.m_length;
  const DWORD oldLength = m_length;
  if (added == 0) return *this;
  if (added > 0xFFFFFFFFu - oldLength) throw std::length_error("blob longer than 4 GiB");
  resize(oldLength + added);
  std::memmove(m_data + oldLength, (&other == this ? m_data : other.m_data), added);
  return *this;
}

bool CBlob::operator==(const CBlob& other) const noexcept {
  return m_length == other.m_length && (m_length == 0 || std::memcmp(m_data, other.m_data, m_length) == 0);
}

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::toupper(c) - 'A' + 10;
}

}  // namespace

void CBlob::fromHex(const char* text) {
  const size_t textLength = text == nullptr ? 0 : std::strlen(text);
  const DWORD room = static_cast<DWORD>(std::min<size_t>(textLength / 2 + 1, 0xFFFFFFFFu));
  // The text may point into this blob; decode into a fresh blob and take it over.
  CBlob result;
  result.reserve(room);
  const auto* p = reinterpret_cast<const unsigned char*>(text == nullptr ? "" : text);
  while (std::isspace(*p)) ++p;
  while (std::isxdigit(p[0]) && std::isxdigit(p[1]) && result.m_length < room) {
    result.m_data[result.m_length++] = static_cast<BYTE>(HexValue(p[0]) * 16 + HexValue(p[1]));
    p += 2;
    while (std::isspace(*p)) ++p;
  }
  swap(result);
}

std::string CBlob::toHex() const { return platform::HexUpper(m_data, m_length); }

}  // namespace Tessaviro
