/*
 * Every reader looks its member up through one helper that yields null for a missing name or a
 * tree that is no object, then checks the type before converting, so a mismatch gives the default
 * instead of an exception.
 */
#include "core/server_tree.h"

#include <cmath>
#include <limits>

namespace zanto {
namespace {

const OJson* member(const OJson& tree, std::string_view name) {
  if (!tree.is_object()) return nullptr;
  auto it = tree.find(name);
  return it == tree.end() ? nullptr : &*it;
}

}  // namespace

std::string treeText(const OJson& tree, std::string_view name) {
  const OJson* v = member(tree, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool treeBool(const OJson& tree, std::string_view name) {
  const OJson* v = member(tree, name);
  return v && v->is_boolean() && v->get<bool>();
}

std::int64_t treeInteger(const OJson& tree, std::string_view name) {
  const OJson* v = member(tree, name);
  return v ? treeInteger(*v) : 0;
}

std::int64_t treeInteger(const OJson& v) {
  if (!v.is_number()) return 0;
  using Limits = std::numeric_limits<std::int64_t>;
  // The library counts unsigned values as integers too, so they are excluded here and get their
  // own range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(Limits::max()) ? Limits::max()
                                                         : static_cast<std::int64_t>(u);
  }
  const double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  // This bound is 2^63, one more than the largest int64. Casting a double outside the range is
  // undefined, so both ends, infinities included, are settled before the cast.
  if (d >= 9.2233720368547758e18) return Limits::max();
  if (d <= -9.2233720368547758e18) return Limits::min();
  return static_cast<std::int64_t>(d);
}

std::vector<std::string> treeTextList(const OJson& tree, std::string_view name) {
  std::vector<std::string> out;
  const OJson* v = member(tree, name);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace zanto
