#pragma once
// The status page: one HTML page and the files it loads, served from the
// binary without the token. It holds nothing secret; it asks the operator
// for the token and sends it with every request for figures or changes.
#include "admin/router.h"

// Adds "/status" and the paths of the files it loads.
void add_status_page(Routes& routes);
