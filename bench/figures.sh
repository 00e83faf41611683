# Sourced by the benchmark scripts.

# figures JSON TIME -> "Mbps cpu_s_per_GB peak_KiB": the client's rate from its
# --json record, and its CPU time (user + system) per GB it reported and its
# peak memory from GNU time's '%U %S %M' output.
figures() {
  local mbps bytes user sys peak
  mbps=$(sed -n 's/.*"mbps":\([0-9.e+-]*\).*/\1/p' "$1")
  bytes=$(sed -n 's/.*"bytes":\([0-9]*\).*/\1/p' "$1")
  read -r user sys peak <"$2"
  awk -v m="$mbps" -v b="$bytes" -v u="$user" -v s="$sys" -v p="$peak" \
    'BEGIN { printf "%.1f %.4f %d\n", m, (b > 0 ? (u + s) / (b / 1e9) : 0), p }'
}
