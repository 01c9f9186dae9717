#!/bin/sh
# A machine without GoogleTest: the plain configure and build give the
# program, configure says in one line what it left out, and asking for the
# tests explicitly fails.
#   plain_build_test.sh SOURCE_DIR SCRATCH_DIR CXX_COMPILER
set -u
src=$1 scratch=$2 cxx=$3
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*"; exit 1; }

no_gtest="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_CXX_COMPILER=$cxx"

# shellcheck disable=SC2086
cmake -S "$src" -B "$scratch/plain" $no_gtest >"$scratch/plain.log" 2>&1 ||
    { cat "$scratch/plain.log"; fail "plain configure failed"; }
skips=$(grep -c "^-- Not building the tests or the benchmark tools: GoogleTest not found" "$scratch/plain.log")
[ "$skips" = 1 ] || { cat "$scratch/plain.log"; fail "expected one line saying what was skipped"; }
cmake --build "$scratch/plain" -j2 >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; fail "plain build failed"; }
[ -x "$scratch/plain/External_Control_UDP" ] || fail "no program built"
for extra in unit_tests end_to_end_tests load_generator; do
    [ ! -e "$scratch/plain/tests/$extra" ] && [ ! -e "$scratch/plain/bench/$extra" ] ||
        fail "$extra was built without being asked for"
done

# shellcheck disable=SC2086
if cmake -S "$src" -B "$scratch/insist" $no_gtest -DECU_BUILD_TESTS=ON >"$scratch/insist.log" 2>&1; then
    cat "$scratch/insist.log"
    fail "ECU_BUILD_TESTS=ON configured without GoogleTest"
fi
grep -q "ECU_BUILD_TESTS=ON needs GoogleTest" "$scratch/insist.log" ||
    { cat "$scratch/insist.log"; fail "no reason given for the failure"; }
rm -rf "$scratch"
echo "plain build: program only, one skip line; ECU_BUILD_TESTS=ON refused"
