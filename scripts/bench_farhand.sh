#!/usr/bin/env bash
# Benchmarks farhand against plain baselines run in the same invocation on the
# same generated data, and prints each result as a ratio (farhand / baseline;
# lower is better):
#   fs.listRecursive over 100,000 files      vs  find -type f
#   whole-file fs.readFile of 256 MiB        vs  sha256sum + base64
#   100,000 pipelined fs.stat requests       vs  farhand-statloop (stat(2) loop)
#   net.listeners (when the method exists)   vs  ss -ltnp
# Usage: scripts/bench_farhand.sh [BUILD_DIR]   (default: build; needs
# bin/farhand and bin/farhand-statloop built there). Data goes to a
# temporary directory under /tmp that is removed at exit.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-${BUILD_DIR:-build}}
FARHAND=$BUILD_DIR/bin/farhand
STATLOOP=$BUILD_DIR/bin/farhand-statloop
for b in "$FARHAND" "$STATLOOP"; do
  [[ -x $b ]] || { echo "missing $b (build it first: ninja -C $BUILD_DIR bin/farhand bin/farhand-statloop)" >&2; exit 1; }
done

DATA=$(mktemp -d /tmp/farhand-bench.XXXXXX)
trap 'rm -rf "$DATA"' EXIT
export ORLIX_HELPER_STATE_DIR=$DATA/state

now() { date +%s.%N; }
# elapsed START END
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
report() {  # name farhand_seconds baseline_seconds baseline_name
  awk -v n="$1" -v f="$2" -v b="$3" -v bn="$4" \
    'BEGIN { printf "%-34s farhand %8.3f s   %-22s %8.3f s   ratio %6.2f\n", n, f, bn, b, (b > 0 ? f / b : 0) }'
}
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
report "fs.listRecursive (100,000 files)" "$(elapsed "$t0" "$t1")" "$(elapsed "$t1" "$t2")" "find -type f"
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
report "fs.readFile (256 MiB, whole file)" "$(elapsed "$t0" "$t1")" "$(elapsed "$t1" "$t2")" "sha256sum + base64"
rm -f "$DATA/read.out" "$BIG"

# ---- 100,000 pipelined fs.stat vs a stat(2) loop ------------------------------
find "$TREE" -type f | head -n 100000 >"$DATA/paths"
awk '{ printf "{\"id\":%d,\"method\":\"fs.stat\",\"params\":{\"path\":\"%s\"}}\n", NR, $0 }' "$DATA/paths" >"$DATA/stat.req"
t0=$(now); serve "$DATA/stat.req" /dev/null; t1=$(now)
n=$("$STATLOOP" "$DATA/paths"); t2=$(now)
serve "$DATA/stat.req" "$DATA/stat.out"  # checked outside the timing
got=$(grep -c '"kind":"file"' "$DATA/stat.out")
[[ $got == 100000 && $n == 100000 ]] || { echo "fs.stat answered $got, statloop $n" >&2; exit 1; }
report "fs.stat (100,000 pipelined)" "$(elapsed "$t0" "$t1")" "$(elapsed "$t1" "$t2")" "stat(2) loop"
rm -f "$DATA/stat.out"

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
  report "net.listeners (50 requests)" "$(elapsed "$t0" "$t1")" "$(elapsed "$t1" "$t2")" "50 x ss -ltnp"
fi
