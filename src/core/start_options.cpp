/*
 * One function-local static holds the options, so reads before setOptions see the defaults.
 */
#include "core/start_options.h"

namespace zanto {
namespace {

Options& store() {
  static Options o;
  return o;
}

}  // namespace

const Options& options() {
  return store();
}

void setOptions(Options o) {
  store() = std::move(o);
}

}  // namespace zanto
