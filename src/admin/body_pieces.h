#pragma once
// A body made as it is written: each call gives its next piece, the empty
// text once there is no more.
#include <functional>
#include <string>

using BodyPieces = std::function<std::string()>;
