#pragma once
// The list, add, delete, metrics and history handlers of the administration service,
// under their paths, and the status page's files.
#include <string>

#include "admin/history_text.h"
#include "admin/metrics_snapshot.h"
#include "admin/router.h"

class AdminRequestCounts;
class Registry;

// The routes borrow `registry`, `requests` and `history`, which must outlive
// them.
Routes admin_routes(const std::string& token, Registry& registry,
                    const AdminRequestCounts& requests, const ProcessHistory& history,
                    BuildInfo build);
