#pragma once
// Compression of a reply's body, for clients that ask for it.
#include <string_view>

#include "admin/body_pieces.h"

// Whether an Accept-Encoding value accepts gzip: "gzip", "x-gzip" or "*",
// with a weight above zero, and gzip not refused by name.
bool accepts_gzip(std::string_view accept_encoding);

// `pieces` compressed into one gzip stream as they are made; like them, it
// gives the empty text once the stream is complete.
BodyPieces gzipped(BodyPieces pieces);
