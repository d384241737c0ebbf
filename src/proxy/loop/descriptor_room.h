#pragma once
// Whether the process has descriptors left for one more client and the
// connection to its backend. The loops accept only while it has: a client
// accepted without them could only be closed unanswered, while one left in
// the listen backlog is served as soon as relays end.
#include <chrono>

// How long a loop leaves its listener alone when there is no room.
inline constexpr std::chrono::milliseconds kNoRoomPause{10};

// Sets the descriptors the connections may hold from the open-files limit
// and what the process holds now; called once, after the listeners and rings
// are open and before any loop runs. Until then there is always room.
void set_descriptor_budget();

bool room_for_another_connection();
