# Sourced by bench/run and bench/companions: the three measures, each of a
# command run with no standard input and its output dropped.
#   instructions COMMAND...   instructions from callgrind, the processes it
#                             starts included (a pipeline's shell and tools)
#   wall_ms LINE [BATCH]      hyperfine's median, in ms, of the command line
#                             run BATCH times in a row (1 unless given),
#                             divided by BATCH: a batch spreads a busy
#                             machine's 4 ms scheduling steps over its runs
#   peak_kb COMMAND...        the largest resident size, from /usr/bin/time
# They need $work (a scratch folder) and $runs (hyperfine's runs).

instructions() {
  rm -f "$work"/callgrind.*.log
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null \
    --log-file="$work/callgrind.%p.log" "$@" >/dev/null 2>&1 </dev/null || true
  cat "$work"/callgrind.*.log | sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | awk '{ sum += $1 } END { print sum }'
}

wall_ms() {
  local line=$1 batch=${2:-1} shell=(-N)
  if [ "$batch" -gt 1 ]; then
    line="i=0; while [ \$i -lt $batch ]; do $line; i=\$((i + 1)); done"
    shell=()
  fi
  [[ $line == *"&&"* || $line == *"|"* || $line == *"*"* || $line == *">"* ]] && shell=()
  hyperfine "${shell[@]}" --ignore-failure --runs "$runs" --warmup 5 --style none --export-json "$work/h.json" \
    "$line" >/dev/null 2>&1 </dev/null || true
  python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["results"][0]["median"]*1000/int(sys.argv[2]), 2))' \
    "$work/h.json" "$batch"
}

peak_kb() {
  /usr/bin/time -f %M -o "$work/time.txt" "$@" >/dev/null 2>&1 </dev/null || true
  tail -1 "$work/time.txt"
}
