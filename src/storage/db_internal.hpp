// What the pool's source files share and nothing else may use.
#pragma once

namespace storage::detail {

// Pooled connections the current thread holds (the writer thread counts its own).
extern thread_local int t_leases_held;

}  // namespace storage::detail
