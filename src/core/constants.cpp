#include "core/constants.h"

namespace zanto {

const std::string_view kAgentVersion = "1.6.42";

}  // namespace zanto
