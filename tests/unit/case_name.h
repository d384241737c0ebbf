#pragma once
// Names each case of a parameterised suite after its `name` field, so that
// ctest lists it readably and `ctest -R` can pick it out.
#include <string>

inline constexpr auto kCaseName = [](const auto& info) { return std::string(info.param.name); };
