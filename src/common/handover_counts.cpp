/*
 * Holds the one process-wide set of upgrade counters, made on first use.
 */
#include "common/handover_counts.h"

HandoverCounts& handover_counts() {
  static HandoverCounts counts;
  return counts;
}
