#include "core/secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace zanto {

void wipeAll(std::string& text) {
  // Resizing to the capacity makes every byte of the buffer part of the
  // string, so the cleanse may reach them all.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

Secret::Secret(std::string&& bytes) noexcept : bytes_(std::move(bytes)) {
  wipeAll(bytes);
}

Secret Secret::copyOf(std::string_view bytes) {
  Secret s;
  s.bytes_.reserve(bytes.size());
  s.bytes_.assign(bytes);
  return s;
}

Secret::~Secret() {
  wipeAll(bytes_);
}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) {
  wipeAll(other.bytes_);
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // A move may hand this buffer to the source: it is clean first.
    wipeAll(bytes_);
    bytes_ = std::move(other.bytes_);
    wipeAll(other.bytes_);
  }
  return *this;
}

void Secret::push_back(char c) {
  if (bytes_.size() == bytes_.capacity()) {
    std::string larger;
    larger.reserve(std::max<std::size_t>(32, bytes_.capacity() * 2));
    larger.assign(bytes_);
    wipeAll(bytes_);
    bytes_.swap(larger);
  }
  bytes_.push_back(c);
}

void Secret::clear() {
  wipeAll(bytes_);
}

}  // namespace zanto
