#!/bin/bash
# bench/run.sh - runs every workload under every tool, alternating the tools
# run by run, and prints medians, min-max spread, the ratios to the C
# library's malloc and to Electric Fence, and each target met or its gap.
#
# usage: bench/run.sh [-B build-dir] [-n runs] [-w "workloads"] [-t "tools"]
#                     [-o results-file] [-q]
#   -B  the build directory holding bench/ and the preload library
#       (default: $RIRAVIDER_BUILD, else <source>/build)
#   -n  runs of each workload under each tool (default 5); live runs once
#       per tool unless -L is given as well
#   -L  run live -n times too
#   -w  workloads, of: floor churn realloc threads1 threads8 live
#   -t  tools, of: glibc riravider riravider-nostack riravider-nocheck
#       riravider-prot riravider-prot-nocheck riravider-light asan efence
#       duma (the peers only when installed, asan only where the build has
#       its programs)
#   -o  also keep the raw result lines in this file
#   -q  quick: tiny sizes, to try the script itself (numbers mean nothing)
#
# Tools: riravider is the preload library with its defaults (guard regions
# where the kernel has them, heap check every 100 calls, stacks of 16
# frames); -nostack keeps no stacks (QUILLOCK_STACK_DEPTH=0); -nocheck
# turns the periodic heap check off; -prot forces access protection
# instead of guard regions; -light is light mode (QUILLOCK_MODE=light).
# asan runs the workloads built with AddressSanitizer (bench_<program>_asan;
# floor and live have none).  The peers run with their own defaults.
set -u

src=$(cd "$(dirname "$0")/.." && pwd)
build=${RIRAVIDER_BUILD:-$src/build}
runs=5
live_runs=1
workloads="floor churn realloc threads1 threads8 live"
tools="glibc riravider riravider-nostack riravider-nocheck riravider-prot riravider-prot-nocheck riravider-light asan efence duma"
keep=
quick=
while getopts "B:n:Lw:t:o:q" opt; do
  case $opt in
    B) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    L) live_runs= ;;
    w) workloads=$OPTARG ;;
    t) tools=$OPTARG ;;
    o) keep=$OPTARG ;;
    q) quick=1 ;;
    *) sed -n '2,27s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done
[ -n "$live_runs" ] || live_runs=$runs

bin=$build/bench
[ -x "$bin/bench_churn" ] || { echo "run.sh: no bench programs in $bin (build first)" >&2; exit 1; }
preload=$(find "$build" -maxdepth 3 -name 'libriravider-malloc.so' -print -quit 2>/dev/null)
efence=/usr/lib/libefence.so
duma=/usr/lib/libduma.so
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The tools that can run here, in the order given.
available=
for tool in $tools; do
  case $tool in
    riravider*) [ -n "$preload" ] || { echo "run.sh: no libriravider-malloc.so under $build: $tool skipped" >&2; continue; } ;;
    asan) [ -x "$bin/bench_churn_asan" ] || { echo "run.sh: no bench_*_asan programs in $bin: asan skipped" >&2; continue; } ;;
    efence) [ -e $efence ] || { echo "run.sh: Electric Fence not installed (package electric-fence): skipped" >&2; continue; } ;;
    duma) [ -e $duma ] || { echo "run.sh: DUMA not installed (package duma): skipped" >&2; continue; } ;;
  esac
  available="$available $tool"
done

# The environment of a tool, as arguments for env(1).
tool_env() {
  local heap="LD_PRELOAD=$preload ZULOG_LOGFILENAME=$tmp/riravider.log ZULOGMSG_VIO_MESSAGEBOX_DISABLED=1"
  case $1 in
    glibc) ;;
    riravider) echo "$heap" ;;
    riravider-nostack) echo "$heap QUILLOCK_STACK_DEPTH=0" ;;
    riravider-nocheck) echo "$heap QUILLOCK_HEAPCHECK_INTERVAL=0" ;;
    riravider-prot) echo "$heap ZUBASE_NO_GUARD_REGIONS=1" ;;
    riravider-prot-nocheck) echo "$heap ZUBASE_NO_GUARD_REGIONS=1 QUILLOCK_HEAPCHECK_INTERVAL=0" ;;
    riravider-light) echo "$heap QUILLOCK_MODE=light" ;;
    asan) echo "ASAN_OPTIONS=detect_leaks=0" ;;
    efence) echo "LD_PRELOAD=$efence" ;;
    duma) echo "LD_PRELOAD=$duma" ;;
  esac
}

# The command line of a workload.
workload_cmd() {
  if [ -n "$quick" ]; then
    case $1 in
      floor) echo "$bin/bench_floor 50 2000" ;;
      churn) echo "$bin/bench_churn 100 2000" ;;
      realloc) echo "$bin/bench_realloc 10 2048" ;;
      threads1) echo "$bin/bench_threads 1 50 4000" ;;
      threads8) echo "$bin/bench_threads 8 50 4000" ;;
      live) echo "$bin/bench_live 40000" ;;
    esac
  else
    case $1 in
      floor) echo "$bin/bench_floor" ;;
      churn) echo "$bin/bench_churn" ;;
      realloc) echo "$bin/bench_realloc" ;;
      threads1) echo "$bin/bench_threads 1" ;;
      threads8) echo "$bin/bench_threads 8" ;;
      live) echo "$bin/bench_live" ;;
    esac
  fi
}

# Runs one workload under one tool (with the command line $4 instead of the
# workload's when given) and appends "workload tool run fields..."
# to the results; a run without a result line is recorded as failed, with
# the last line the tool wrote on the standard error handle.
run_one() {
  local w=$1 tool=$2 r=$3 out line cmd
  out=$tmp/out
  cmd=${4:-$(workload_cmd "$w")}
  if [ "$tool" = asan ]; then          # the program built with AddressSanitizer
    case $w in floor|live) return ;; esac
    set -- $cmd
    cmd="${1}_asan"; shift; cmd="$cmd $*"
  fi
  # shellcheck disable=SC2046
  timeout 900 env $(tool_env "$tool") $cmd >"$out" 2>"$tmp/err"
  local rc=$?
  if grep -q '^RESULT ' "$out"; then
    grep '^RESULT ' "$out" | while read -r _ _ rest; do
      case $rest in
        method=*) m=${rest%% *}; echo "$w ${m#method=} $r $rest" ;;
        *) echo "$w $tool $r $rest" ;;
      esac
    done >>"$tmp/results"
  else
    line=$(grep -v '^\s*$' "$tmp/err" | grep -iv copyright | tail -1 | tr -s ' \t' '__' | cut -c1-60)
    echo "$w $tool $r status=failed rc=$rc why=${line:-none}" >>"$tmp/results"
  fi
}

: >"$tmp/results"
for ((r = 1; r <= runs; r++)); do
  for w in $workloads; do
    if [ "$w" = live ] && [ "$r" -gt "$live_runs" ]; then continue; fi
    if [ "$w" = floor ]; then
      echo "run $r/$runs: floor" >&2
      run_one floor floor "$r"
      # The other ways through a block's life (bench/floorvar.c), right after.
      cmd=$(workload_cmd floor)
      run_one floor floor "$r" "${cmd/bench_floor/bench_floorvar}"
      continue
    fi
    # Rotate the tools by the run number, so that none always goes first.
    set -- $available
    n=$#
    for ((i = 0; i < n; i++)); do
      k=$(( (i + r - 1) % n + 1 ))
      tool=${!k}
      echo "run $r/$runs: $w under $tool" >&2
      run_one "$w" "$tool" "$r"
    done
  done
done
[ -z "$keep" ] || cp "$tmp/results" "$keep"

# ---- Summary ---------------------------------------------------------------
awk -v quick="$quick" -v kernel="$(uname -r)" -v maxmap="$(cat /proc/sys/vm/max_map_count)" \
    -v runs="$runs" -v machine="$(uname -m)" '
function field(line, key,   n, a, i) {
  n = split(line, a, " ")
  for (i = 1; i <= n; i++)
    if (index(a[i], key "=") == 1) return substr(a[i], length(key) + 2)
  return ""
}
# Sorted values of one field of a workload and tool into v[1..]; the count.
function values(w, t, key, v,   i, n, j, x) {
  n = 0
  for (i = 1; i <= nrec; i++)
    if (rw[i] == w && rt[i] == t && field(rl[i], "status") == "ok") {
      x = field(rl[i], key)
      if (x == "") continue
      v[++n] = x + 0
      for (j = n; j > 1 && v[j - 1] > v[j]; j--) { x = v[j]; v[j] = v[j - 1]; v[j - 1] = x }
    }
  return n
}
function median(w, t, key,   v, n) {
  n = values(w, t, key, v)
  if (!n) return ""
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function spread(w, t, key,   v, n) {
  n = values(w, t, key, v)
  if (!n) return ""
  return sprintf("%s-%s", us(v[1]), us(v[n]))
}
function us(ns) { return ns == "" ? "" : sprintf(ns < 10000 ? "%.2f" : "%.1f", ns / 1000) }
function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "-" : sprintf("%.3f", a / b) }
function failures(w, t,   i, s, st) {
  s = ""
  for (i = 1; i <= nrec; i++)
    if (rw[i] == w && rt[i] == t && (st = field(rl[i], "status")) != "ok") {
      s = field(rl[i], "why"); if (s == "") s = field(rl[i], "what")
      s = st ": " s
    }
  return s
}
function target(name, value, limit, unit,   met) {
  if (value == "" || value == "-") { printf "| %s | - | %s%s | not measured |\n", name, limit, unit; return }
  met = value + 0 <= limit + 0
  printf "| %s | %s%s | %s%s | %s |\n", name, value, unit, limit, unit,
         met ? "met" : sprintf("gap: %.2fx the target", value / limit)
}
{ nrec++; rw[nrec] = $1; rt[nrec] = $2; rr[nrec] = $3; rl[nrec] = $0
  if (!($1 in seenw)) { seenw[$1] = 1; wl[++nw] = $1 }
  if (!(($1, $2) in seent)) { seent[$1, $2] = 1; tl[$1, ++nt[$1]] = $2 } }
END {
  printf "Machine: %s, kernel %s, vm.max_map_count %s; %s runs per tool, tools alternating run by run%s.\n\n",
         machine, kernel, maxmap, runs, quick ? " (QUICK SIZES: the numbers mean nothing)" : ""
  printf "| workload | tool | median us/op | min-max | vs glibc | vs Electric Fence | notes |\n"
  printf "|---|---|---:|---:|---:|---:|---|\n"
  for (i = 1; i <= nw; i++) {
    w = wl[i]
    g = median(w, "glibc", "ns_per_op"); e = median(w, "efence", "ns_per_op")
    for (j = 1; j <= nt[w]; j++) {
      t = tl[w, j]; m = median(w, t, "ns_per_op"); note = failures(w, t)
      if (w == "floor" && m != "")
        note = sprintf("commit %s, touch %s, release %s", us(median(w, t, "commit_ns")),
                       us(median(w, t, "touch_ns")), us(median(w, t, "release_ns")))
      if (w == "live") {
        c = median(w, t, "reached")
        for (k = 1; k <= nrec; k++) if (rw[k] == w && rt[k] == t) { c = field(rl[k], "reached"); en = field(rl[k], "end") }
        note = sprintf("reached %s (%s)", c, en)
        if (median(w, t, "virt_per_block") != "")
          note = note sprintf(", %s B address space and %s B resident per block, %s mappings",
                              median(w, t, "virt_per_block"), median(w, t, "res_per_block"), median(w, t, "mappings"))
        else if (note == "" ) note = failures(w, t)
      }
      printf "| %s | %s | %s | %s | %s | %s | %s |\n", w, t, us(m), spread(w, t, "ns_per_op"),
             w == "floor" ? "-" : ratio(m, g), w == "floor" ? "-" : ratio(m, e), note
    }
  }

  fg = median("floor", "guard", "ns_per_op")
  fp = median("floor", "mapfresh", "ns_per_op"); fm = median("floor", "mprotect", "ns_per_op")
  if (fm != "" && (fp == "" || fm < fp)) fp = fm
  ef = median("churn", "efence", "ns_per_op")
  printf "\n| target | measured | limit | result |\n|---|---:|---:|---|\n"
  split("riravider riravider-nocheck", guarded, " ")
  split("riravider-prot riravider-prot-nocheck", prot, " ")
  for (k = 1; k <= 2; k++) {
    t = guarded[k]; c = median("churn", t, "ns_per_op")
    target("churn " t " / syscall floor (guard)", ratio(c, fg), "1.5", "x")
    target("churn " t " / Electric Fence", ratio(c, ef), "0.15", "x")
  }
  for (k = 1; k <= 2; k++) {
    t = prot[k]; c = median("churn", t, "ns_per_op")
    target("churn " t " / syscall floor (protection)", ratio(c, fp), "1.5", "x")
    target("churn " t " / Electric Fence", ratio(c, ef), "0.3", "x")
  }
  # The guarded default against the floor: the limit for real programs.
  target("churn riravider (defaults) / syscall floor (guard), the tighter limit",
         ratio(median("churn", "riravider", "ns_per_op"), fg), "1.3", "x")
  target("churn riravider-nostack / syscall floor (guard), the tighter limit",
         ratio(median("churn", "riravider-nostack", "ns_per_op"), fg), "1.3", "x")
  target("churn riravider (stacks of 16 frames) / riravider-nostack",
         ratio(median("churn", "riravider", "ns_per_op"), median("churn", "riravider-nostack", "ns_per_op")), "1.3", "x")
  target("realloc riravider / Electric Fence",
         ratio(median("realloc", "riravider", "ns_per_op"), median("realloc", "efence", "ns_per_op")), "0.5", "x")
  target("realloc riravider-prot / Electric Fence",
         ratio(median("realloc", "riravider-prot", "ns_per_op"), median("realloc", "efence", "ns_per_op")), "0.5", "x")
  t8 = median("threads8", "riravider", "ns_per_op")
  target("threads riravider: 8 threads / 1 thread", ratio(t8, median("threads1", "riravider", "ns_per_op")), "2", "x")
  target("threads riravider: 8 threads / Electric Fence", ratio(t8, median("threads8", "efence", "ns_per_op")), "0.5", "x")
  for (k = 1; k <= nrec; k++) if (rw[k] == "live") { lr[rt[k]] = field(rl[k], "reached"); lt[rt[k]] = field(rl[k], "target") }
  if ("riravider-nocheck" in lr) target("live riravider-nocheck (guarded): blocks short of " lt["riravider-nocheck"], lt["riravider-nocheck"] - lr["riravider-nocheck"], "0", "")
  if ("riravider-prot-nocheck" in lr) target("live riravider-prot-nocheck (fallback): blocks short of " lt["riravider-prot-nocheck"], lt["riravider-prot-nocheck"] - lr["riravider-prot-nocheck"], "0", "")
  if ("riravider" in lr) target("live riravider (guarded): blocks short of " lt["riravider"], lt["riravider"] - lr["riravider"], "0", "")
  target("live riravider / riravider-nocheck (periodic check)",
         ratio(median("live", "riravider", "ns_per_op"), median("live", "riravider-nocheck", "ns_per_op")), "2", "x")
  split("churn realloc threads1 threads8", lw, " ")
  for (k = 1; k <= 4; k++)
    target(lw[k] " riravider-light / AddressSanitizer",
           ratio(median(lw[k], "riravider-light", "ns_per_op"), median(lw[k], "asan", "ns_per_op")), "1.0", "x")
  vb = median("live", "riravider-nocheck", "virt_per_block")
  if (machine == "x86_64")
    target("live riravider-nocheck: address space per block (2 pages + 256 B)", vb, 8448, " B")
}' "$tmp/results"
