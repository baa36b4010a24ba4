#!/usr/bin/env bash
# Benchmarks farhand against plain baselines run in the same invocation on the
# same generated data, and prints each result with its baseline, the ratio
# farhand / baseline (lower is better) and the goal:
#   whole-file fs.readFile of 256 MiB        vs  sha256sum + base64 -w0; peak memory
#   fs.listRecursive over 100,000 files      vs  find -type f
#   100,000 pipelined fs.stat requests       vs  a stat(2) loop over the same paths
#                                                plus a copy of the request bytes;
#                                                threads and write(2) calls
#   memory once idle after a burst           (after the stats, after a listing)
#   hello behind 1,100 pending proc.read     vs  hello alone
#   net.listeners (50 requests)              vs  50 x ss -ltnp
# Usage: scripts/bench_farhand.sh [BUILD_DIR]   (default: build; needs
# bin/farhand and bin/farhand-bench built there). Data
# goes to a temporary directory under /tmp that is removed at exit.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-${BUILD_DIR:-build}}
FARHAND=$BUILD_DIR/bin/farhand
DRIVER=$BUILD_DIR/bin/farhand-bench
for b in "$FARHAND" "$DRIVER"; do
  [[ -x $b ]] || { echo "missing $b (build it first: ninja -C $BUILD_DIR bin/farhand bin/farhand-bench)" >&2; exit 1; }
done

DATA=$(mktemp -d /tmp/farhand-bench.XXXXXX)
trap 'rm -rf "$DATA"' EXIT
export ORLIX_HELPER_STATE_DIR=$DATA/state

now() { date +%s.%N; }
# elapsed START END
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
report() {  # name farhand_seconds baseline_seconds baseline_name goal
  awk -v n="$1" -v f="$2" -v b="$3" -v bn="$4" -v g="${5:-}" \
    'BEGIN { printf "%-36s farhand %8.3f s   %-30s %8.3f s   ratio %6.2f   goal %s\n", n, f, bn, b, (b > 0 ? f / b : 0), g }'
}
# value KEY FILE: the value of a "key value" line of farhand-bench's output.
value() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$2"; }
# Runs farhand on a request file; output to $2.
serve() { "$FARHAND" serve <"$1" >"$2"; }

echo "generating data in $DATA ..." >&2

# ---- fs.listRecursive over 100,000 files vs find -type f ---------------------
TREE=$DATA/tree
mkdir -p "$TREE"
for d in $(seq 0 99); do
  mkdir -p "$TREE/d$d/sub"
  (cd "$TREE/d$d" && seq -f 'f%g.txt' 0 499 | xargs touch && cd sub && seq -f 'g%g.txt' 0 499 | xargs touch)
done
printf '{"id":1,"method":"fs.listRecursive","params":{"path":"%s","limit":200000}}\n' "$TREE" >"$DATA/list.req"
serve "$DATA/list.req" /dev/null  # warm the cache
find "$TREE" -type f >/dev/null
t0=$(now); serve "$DATA/list.req" /dev/null; t1=$(now)
find "$TREE" -type f >/dev/null; t2=$(now)
serve "$DATA/list.req" "$DATA/list.out"  # checked outside the timing
find "$TREE" -type f >"$DATA/find.out"
got=$(grep -o '\.txt"' "$DATA/list.out" | wc -l)
want=$(wc -l <"$DATA/find.out")
[[ $got == "$want" ]] || { echo "listRecursive listed $got files, find $want" >&2; exit 1; }
report "fs.listRecursive (100,000 files)" "$(elapsed "$t0" "$t1")" "$(elapsed "$t1" "$t2")" "find -type f" "<= 1.3"
rm -f "$DATA/list.out" "$DATA/find.out"

# ---- whole-file fs.readFile of 256 MiB vs sha256sum + base64 -----------------
BIG=$DATA/big.bin
head -c $((256 << 20)) /dev/urandom >"$BIG"
printf '{"id":1,"method":"fs.readFile","params":{"path":"%s","length":-1}}\n' "$BIG" >"$DATA/read.req"
cat "$BIG" >/dev/null
t0=$(now); serve "$DATA/read.req" /dev/null; t1=$(now)
sha=$(sha256sum "$BIG" | cut -d' ' -f1); base64 -w0 "$BIG" >/dev/null; t2=$(now)
serve "$DATA/read.req" "$DATA/read.out"  # checked outside the timing
grep -q "\"revision\":\"$sha\"" "$DATA/read.out" || { echo "readFile revision differs from sha256sum" >&2; exit 1; }
report "fs.readFile (256 MiB, whole file)" "$(elapsed "$t0" "$t1")" "$(elapsed "$t1" "$t2")" "sha256sum + base64 -w0" "<= 1.3"
"$DRIVER" "$FARHAND" read "$BIG" >"$DATA/read.bench"
echo "fs.readFile peak memory               $(value read_peak_rss "$DATA/read.bench") for a 262144 kB file   goal: independent of the file size"
rm -f "$DATA/read.out" "$BIG"

# ---- 100,000 pipelined fs.stat vs a stat(2) loop; memory after bursts ------
find "$TREE" -type f | head -n 100000 >"$DATA/paths"
"$DRIVER" "$FARHAND" stat "$DATA/paths" "$TREE" >"$DATA/stat.bench"
B=$DATA/stat.bench
report "fs.stat (100,000 pipelined)" "$(value stat_farhand_s "$B")" "$(value stat_baseline_s "$B")" \
  "stat(2) loop + request copy" "<= 2.5"
echo "fs.stat rate                          $(value stat_rate "$B") requests/s   goal >= 200000"
echo "fs.stat threads before/after burst    $(value stat_threads "$B")   write(2) calls for 100,000 answers: $(value stat_writes "$B")"
echo "memory once idle after the stats      $(value rss_after_stats "$B")   goal <= 4096 kB"
echo "memory once idle after a listing      $(value rss_after_listing "$B")   goal <= 4096 kB"

# ---- hello behind 1,100 pending proc.read long polls -------------------------
"$DRIVER" "$FARHAND" longpoll 1100 >"$DATA/poll.bench"
B=$DATA/poll.bench
report "hello behind 1,100 long polls (median)" "$(value longpoll_hello_s "$B")" "$(value longpoll_baseline_s "$B")" \
  "hello alone" "answered at once"
echo "threads while 1,100 long polls wait   $(value longpoll_threads "$B")"

# ---- net.listeners vs ss -ltnp (when the method exists) -----------------------
printf '{"id":1,"method":"net.listeners"}\n' >"$DATA/net.req"
serve "$DATA/net.req" "$DATA/net.out"
if grep -q '"ENOSYS"' "$DATA/net.out"; then
  echo "net.listeners: not available in this build, skipped"
elif ! command -v ss >/dev/null; then
  echo "net.listeners: ss not installed, skipped"
else
  for i in $(seq 1 50); do echo '{"id":'"$i"',"method":"net.listeners"}'; done >"$DATA/net.req"
  t0=$(now); serve "$DATA/net.req" /dev/null; t1=$(now)
  for i in $(seq 1 50); do ss -ltnp >/dev/null 2>&1; done; t2=$(now)
  report "net.listeners (50 requests)" "$(elapsed "$t0" "$t1")" "$(elapsed "$t1" "$t2")" "50 x ss -ltnp" "-"
fi
