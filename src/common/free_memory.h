#pragma once

// Gives the memory that the allocator holds free back to the system, as
// after a large part of what the process kept has been let go. It takes a
// while for a large heap, so it is for rare moments, never on a hot path.
void return_free_memory();
