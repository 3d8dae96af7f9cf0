#!/bin/bash
# bench/real/run.sh - runs real programs side by side, plain, under the
# preload library and under Valgrind's memcheck, checks every output against
# the plain run's and prints wall time, peak RSS and the ratios to the plain
# run and to memcheck as a markdown table.
#
# usage: bench/real/run.sh [-B build-dir] [-w "workloads"] [-t "tools"]
#                          [-T seconds] [-p python] [-q] [-k]
#   -B  the build directory holding the preload library
#       (default: $RIRAVIDER_BUILD, else <source>/build)
#   -w  workloads (separated by spaces or commas), of: python python-malloc cxx cc containers git sqlite
#   -t  tools, of: plain riravider riravider-nocheck riravider-light
#       memcheck; plain always runs first, as the reference of every output
#   -T  the time limit of one run in seconds (default 1800); a run that
#       exceeds it shows as timed out and the script goes on
#   -p  the python interpreter of the python workloads: one with CPython's
#       test package (default: $RIRAVIDER_PYTHON, else the first python3
#       found on PATH or under ~/.pyenv that has test.regrtest)
#   -q  quick: small sizes, to try the script itself (numbers mean nothing)
#   -k  keep the generated inputs and every run's output (the script says where)
#
# Workloads: python runs a fixed list of CPython's test modules, and
# python-malloc the same with PYTHONMALLOC=malloc (every object on the
# heap); cxx is a g++ -O2 compile of a generated C++ source (templates,
# containers); cc a gcc -O2 compile of a large generated C file; containers
# this directory's C++ container churn; git runs log -p, gc and fsck on a
# copy of a generated repository with a few hundred commits; sqlite the
# sqlite3 shell on a few thousand generated statements.  Tools: riravider is
# the preload library with its defaults, -nocheck with
# QUILLOCK_HEAPCHECK_INTERVAL=0, -light with QUILLOCK_MODE=light; memcheck
# traces child processes too.
set -u

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${RIRAVIDER_BUILD:-$src/build}
workloads="python python-malloc cxx cc containers git sqlite"
tools="plain riravider riravider-nocheck riravider-light memcheck"
limit=1800
python=${RIRAVIDER_PYTHON:-}
quick=
keep=
while getopts "B:w:t:T:p:qk" opt; do
  case $opt in
    B) build=$OPTARG ;;
    w) workloads=${OPTARG//,/ } ;;
    t) tools=${OPTARG//,/ } ;;
    T) limit=$OPTARG ;;
    p) python=$OPTARG ;;
    q) quick=1 ;;
    k) keep=1 ;;
    *) sed -n '2,32s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done

say() { echo "real/run.sh: $*" >&2; }
preload=$(find "$(cd "$build" 2>/dev/null && pwd)" -maxdepth 3 -name 'libriravider-malloc.so' -print -quit 2>/dev/null)
tmp=$(mktemp -d)
if [ -n "$keep" ]; then say "inputs and outputs kept in $tmp"; else trap 'rm -rf "$tmp"' EXIT; fi
timer=/usr/bin/time
[ -x $timer ] || { say "no $timer (package time): peak RSS not measured"; timer=; }

# The tools that can run here: plain first, then the others in the order given.
available=plain
for tool in $tools; do
  case $tool in
    plain) continue ;;
    riravider|riravider-nocheck|riravider-light)
      [ -n "$preload" ] || { say "no libriravider-malloc.so under $build (build first): $tool skipped"; continue; } ;;
    memcheck) command -v valgrind >/dev/null || { say "valgrind not installed (package valgrind): memcheck skipped"; continue; } ;;
    *) say "unknown tool $tool: skipped"; continue ;;
  esac
  available="$available $tool"
done

# A python3 with CPython's test package: the one given, else the first found.
has_tests() { "$1" -c 'import test.regrtest' >/dev/null 2>&1; }
find_python() {
  local p
  for p in ${python:- $(command -v python3) $(compgen -c python3. | sort -urV | sed -n '/^python3\.[0-9]*$/p') \
           $(ls -d "$HOME"/.pyenv/versions/*/bin/python3 2>/dev/null | sort -rV)}; do
    has_tests "$p" && { "$p" -c 'import sys; print(sys.executable)'; return; }
  done
}
pymods="test_list test_dict test_set test_json test_re test_collections test_itertools test_functools test_heapq test_bytes test_deque test_sort"
[ -z "$quick" ] || pymods="test_heapq test_bisect"

# ---- Inputs ----------------------------------------------------------------
# Each prepare_<workload> makes the workload's input under $tmp once and
# says why when the workload cannot run here (the workload is then skipped).
prepare_python() {
  py=$(find_python)
  [ -n "$py" ] || { echo "no python3 with CPython's test package (test.regrtest; Debian's python3 lacks it: package libpython3-testsuite, or give one with -p)"; return 1; }
}
prepare_python-malloc() { prepare_python; }

prepare_cxx() {
  command -v g++ >/dev/null || { echo "g++ not installed (package g++)"; return 1; }
  local i n=${quick:+10}; n=${n:-40}
  {
    printf '#include <algorithm>\n#include <map>\n#include <memory>\n#include <set>\n#include <string>\n#include <unordered_map>\n#include <vector>\n'
    printf 'template <int N, class T> struct Box {\n  std::map<std::string, std::vector<T>> m; std::unordered_map<int, std::set<T>> u;\n'
    printf '  void add(const std::string &k, T v) { m[k].push_back(v); u[N].insert(v); }\n'
    printf '  T total() const { T t{}; for (auto &e : m) t += static_cast<T>(e.second.size()); return t; }\n};\n'
    for ((i = 0; i < n; i++)); do
      printf 'long f%d(int x) {\n  Box<%d, long> a; Box<%d, double> b; std::vector<std::unique_ptr<std::string>> v;\n' $i $i $i
      printf '  for (int j = 0; j < x; j++) { a.add(std::to_string(j), j); b.add("k" + std::to_string(j %% 7), j * 0.5); v.push_back(std::make_unique<std::string>(std::to_string(j))); }\n'
      printf '  std::sort(v.begin(), v.end(), [](auto &p, auto &q) { return *p < *q; });\n  return a.total() + static_cast<long>(b.total()) + static_cast<long>(v.size());\n}\n'
    done
  } >"$tmp/gen.cc"
}

prepare_cc() {
  command -v gcc >/dev/null || { echo "gcc not installed (package gcc)"; return 1; }
  local i n=${quick:+50}; n=${n:-1000}
  {
    printf '#include <string.h>\nstruct rec { int id; char name[32]; double w[8]; struct rec *next; };\n'
    for ((i = 0; i < n; i++)); do
      printf 'static int g%d[64];\nint f%d(struct rec *r, int x) {\n  int s = 0;\n  for (int i = 0; i < 64; i++) { g%d[i] = x * i + %d; s += g%d[i] %% (i + 3); }\n' $i $i $i $i $i
      printf '  switch (x & 7) { case 0: s += r->id; break; case 1: s ^= (int)r->w[x & 7]; break; case 2: s += (int)strlen(r->name); break;\n'
      printf '  case 3: if (r->next) s += f%d(r->next, x - 1); break; default: s -= %d; }\n  return s;\n}\n' $((i > 0 ? i - 1 : 0)) $i
    done
  } >"$tmp/gen.c"
}

prepare_containers() {
  command -v g++ >/dev/null || { echo "g++ not installed (package g++)"; return 1; }
  g++ -O2 -o "$tmp/containers" "$src/bench/real/containers.cc" || { echo "containers.cc does not build"; return 1; }
}

prepare_git() {
  command -v git >/dev/null || { echo "git not installed (package git)"; return 1; }
  local i n=${quick:+20}; n=${n:-400}
  (
    export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.org
    git init -q "$tmp/repo" && cd "$tmp/repo" || exit 1
    for ((i = 0; i < n; i++)); do
      export GIT_AUTHOR_DATE="@$((1700000000 + i * 60)) +0000" GIT_COMMITTER_DATE="@$((1700000000 + i * 60)) +0000"
      seq $i $((i + 200)) >"file$((i % 17)).txt"
      printf 'line %d of change %d\n' $(seq 1 $((i % 50 + 1))) >>"notes$((i % 5)).txt"
      git add -A && git commit -q -m "change $i"
    done
  ) >/dev/null 2>&1 || { echo "could not make the git repository"; return 1; }
}

prepare_sqlite() {
  command -v sqlite3 >/dev/null || { echo "sqlite3 not installed (package sqlite3)"; return 1; }
  local i n=${quick:+200}; n=${n:-4000}
  {
    echo "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL);"
    for ((i = 0; i < n; i++)); do
      echo "INSERT INTO t(name, grp, val) VALUES('name-$i-$((i * 7919 % 1000))', $((i % 37)), $i.5);"
      ((i % 10)) || echo "UPDATE t SET val = val * 2 WHERE grp = $((i % 37));"
      ((i % 100)) || echo "SELECT grp, count(*), sum(val), max(name) FROM t GROUP BY grp ORDER BY grp LIMIT 5;"
    done
    echo "CREATE INDEX t_name ON t(name);"
    echo "SELECT count(*), group_concat(substr(name, 1, 8), ',') FROM (SELECT name FROM t WHERE name LIKE 'name-1%' ORDER BY name LIMIT 50);"
    echo "DELETE FROM t WHERE id % 3 = 0; VACUUM; SELECT count(*), sum(val) FROM t;"
  } >"$tmp/gen.sql"
}

# The command of a workload, as a bash script run in a fresh directory
# ($tmp/run); its standard output is what is compared.
workload_cmd() {
  case $1 in
    python) echo "$py -m test $pymods | sed -n -E '/tests? OK|failed|Total tests|Tests result/p'" ;;
    python-malloc) echo "PYTHONMALLOC=malloc $(workload_cmd python)" ;;
    cxx) echo "g++ -O2 -std=c++17 -c $tmp/gen.cc -o gen.o && md5sum <gen.o" ;;
    cc) echo "gcc -O2 -c $tmp/gen.c -o gen.o && md5sum <gen.o" ;;
    containers) echo "$tmp/containers ${quick:+20000}" ;;
    git) echo "cp -a $tmp/repo repo && cd repo && git log -p | md5sum && git gc -q && git fsck --full --no-progress && git count-objects -v | grep -v size" ;;
    sqlite) echo "sqlite3 :memory: <$tmp/gen.sql" ;;
  esac
}

# Runs one workload under one tool and records "workload tool status wall
# rss" ($tmp/results); the output goes to $tmp/<workload>.<tool>.out.
run_one() {
  local w=$1 tool=$2 pre=() rc wall rss t0 t1
  case $tool in
    riravider) pre=(env LD_PRELOAD="$preload" ZULOG_LOGFILENAME="$tmp/riravider.log" ZULOGMSG_VIO_MESSAGEBOX_DISABLED=1) ;;
    riravider-nocheck) pre=(env LD_PRELOAD="$preload" ZULOG_LOGFILENAME="$tmp/riravider.log" ZULOGMSG_VIO_MESSAGEBOX_DISABLED=1 QUILLOCK_HEAPCHECK_INTERVAL=0) ;;
    riravider-light) pre=(env LD_PRELOAD="$preload" ZULOG_LOGFILENAME="$tmp/riravider.log" ZULOGMSG_VIO_MESSAGEBOX_DISABLED=1 QUILLOCK_MODE=light) ;;
    memcheck) pre=(valgrind -q --tool=memcheck --trace-children=yes --log-file="$tmp/memcheck.%p") ;;
  esac
  rm -rf "$tmp/run" && mkdir "$tmp/run"
  say "$w under $tool"
  t0=$(date +%s.%N)
  (cd "$tmp/run" && ${timer:+$timer -f '%M' -o "$tmp/rss"} timeout -k 10 "$limit" "${pre[@]}" bash -c "$(workload_cmd "$w")") \
    >"$tmp/$w.$tool.out" 2>"$tmp/$w.$tool.err"
  rc=$?
  t1=$(date +%s.%N)
  wall=$(echo "$t0 $t1" | awk '{ printf "%.2f", $2 - $1 }')
  rss=-
  [ -z "$timer" ] || rss=$(tail -1 "$tmp/rss" 2>/dev/null | grep -E '^[0-9]+$' || echo -)
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then rc=timeout; fi
  echo "$w $tool $rc $wall $rss" >>"$tmp/results"
}

: >"$tmp/results"
run_workloads=
for w in $workloads; do
  if ! type "prepare_$w" >/dev/null 2>&1; then say "unknown workload $w: skipped"; continue; fi
  if ! why=$("prepare_$w"); then say "$w skipped: $why"; echo "$w - skipped 0 - $why" >>"$tmp/results"; continue; fi
  [ "$w" != python ] && [ "$w" != python-malloc ] || py=$(find_python)
  for tool in $available; do run_one "$w" "$tool"; done
done

# The output of each run against the plain run's.
while read -r w tool rc wall rss rest; do
  [ "$tool" != - ] || { echo "$w - skipped - - $rest"; continue; }
  if [ "$rc" = timeout ]; then note="timed out after $limit s"
  elif [ "$tool" = plain ]; then note="status $rc"
  else
    read -r _ _ prc _ < <(grep "^$w plain " "$tmp/results")
    if [ "$rc" != "$prc" ]; then note="DIFFERS: status $rc, plain $prc"
    elif ! cmp -s "$tmp/$w.$tool.out" "$tmp/$w.plain.out"; then note="DIFFERS: standard output"
    else note=same; fi
    if grep -q 'ld.so.*preloaded' "$tmp/$w.$tool.err"; then note="$note; NOT PRELOADED"; fi
  fi
  echo "$w $tool $rc $wall $rss $note"
done <"$tmp/results" >"$tmp/table"

awk -v quick="$quick" -v machine="$(uname -m)" -v kernel="$(uname -r)" -v limit="$limit" \
    -v cpu="$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)" -v cores="$(nproc)" \
    -v date="$(date -u '+%Y-%m-%d %H:%M UTC')" -v py="${py:-none}" '
function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "-" : sprintf(a / b < 10 ? "%.2fx" : "%.1fx", a / b) }
{ w[NR] = $1; t[NR] = $2; rc[NR] = $3; wall[NR] = $4; rss[NR] = $5
  note[NR] = $6; for (i = 7; i <= NF; i++) note[NR] = note[NR] " " $i
  if ($3 != "timeout") { ok[$1, $2] = $4; okr[$1, $2] = $5 } }
END {
  printf "%s, %s, %s cores, %s, kernel %s; python: %s; one run each, one at a time, limit %s s%s.\n\n",
         date, machine, cores, cpu, kernel, py, limit, quick ? " (QUICK SIZES: the numbers mean nothing)" : ""
  printf "| workload | tool | wall s | peak RSS MB | vs plain | vs memcheck | output |\n"
  printf "|---|---|---:|---:|---:|---:|---|\n"
  for (i = 1; i <= NR; i++) {
    if (t[i] == "-") { printf "| %s | - | - | - | - | - | skipped: %s |\n", w[i], note[i]; continue }
    timedout = rc[i] == "timeout"
    mb = rss[i] == "-" || timedout ? "-" : sprintf("%.0f", rss[i] / 1024)
    printf "| %s | %s | %s%s | %s | %s | %s | %s |\n", w[i], t[i], timedout ? ">" : "", wall[i], mb,
           t[i] == "plain" || timedout ? "-" : ratio(wall[i], ok[w[i], "plain"]),
           t[i] == "memcheck" || t[i] == "plain" || timedout ? "-" : ratio(wall[i], ok[w[i], "memcheck"]), note[i]
  }
}' "$tmp/table"
