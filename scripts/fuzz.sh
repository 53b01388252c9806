#!/bin/sh
# Builds the fuzz targets with clang in build-fuzz, makes their seed corpora
# from the example setup, and runs every target for SECONDS, two at a time
# (NALO_FUZZ_JOBS sets how many). Prints per target the executions, libFuzzer's
# coverage (cov: edges, ft: features), the corpus size and the findings.
# Exits with 1 when a target found something; the inputs that show it are
# kept in build-fuzz/findings/<target>/, the runs' output in build-fuzz/logs/.
#
# What a target has found is repeated with: build-fuzz/fuzz/<target>_fuzz FILE
set -e
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS}
jobs=${NALO_FUZZ_JOBS:-2}
targets="match rules squishcfg sdm squish jam"
scripts/deps.sh --fuzz
out=build-fuzz
CC=clang CXX=clang++ cmake -S . -B $out -G Ninja -DNALO_FUZZ=ON -DNALO_TESTS=OFF \
    -DNALO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The build's output is shown only when it fails.
if ! log=$(cmake --build $out --target fuzz_all 2>&1); then
    echo "$log"
    exit 1
fi
rm -rf $out/seeds
fuzz/make_corpus.sh $out $out/seeds >/dev/null

# One target: the corpus it grows (kept from run to run), then its seeds.
run() {
    t=$1
    mkdir -p $out/corpus/$t $out/findings/$t $out/logs
    rm -f $out/findings/$t/*
    set +e
    $out/fuzz/${t}_fuzz -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -dict=fuzz/$t.dict -artifact_prefix=$out/findings/$t/ \
        $out/corpus/$t $out/seeds/$t >$out/logs/$t.log 2>&1
    echo $? >$out/logs/$t.rc
    set -e
}

running=0
for t in $targets; do
    run $t &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then
        wait
        running=0
    fi
done
wait

found=0
printf '%-10s %12s %8s %8s %16s  %s\n' target executions cov ft corpus findings
for t in $targets; do
    log=$out/logs/$t.log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' $log | tail -n 1)
    last=$(grep -E '^#[0-9]+.* cov: ' $log | tail -n 1)
    cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
    corp=$(echo "$last" | sed -n 's/.* corp: \([^ ]*\).*/\1/p')
    files=$(ls $out/findings/$t 2>/dev/null | grep -E '^(crash|leak|timeout|oom)-' || true)
    n=$(echo "$files" | grep -c . || true)
    if [ "$n" -ne 0 ] || [ "$(cat $out/logs/$t.rc)" -ne 0 ]; then
        found=1
        [ "$n" -eq 0 ] && files="(exit code $(cat $out/logs/$t.rc), see $log)"
    fi
    printf '%-10s %12s %8s %8s %16s  %s\n' $t "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" \
        "$(echo $files)"
done
if [ $found -ne 0 ]; then
    echo "Findings: see $out/findings/ and $out/logs/"
    exit 1
fi
