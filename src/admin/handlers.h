#pragma once
// The list, add, delete and metrics handlers of the administration service,
// under their paths, and the status page's files.
#include <string>

#include "admin/metrics_snapshot.h"
#include "admin/router.h"

class AdminRequestCounts;
class Registry;

// The routes borrow `registry` and `requests`, which must outlive them.
Routes admin_routes(const std::string& token, Registry& registry,
                    const AdminRequestCounts& requests, BuildInfo build);
