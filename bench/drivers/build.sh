# Sourced by bench/run_*.sh: configures a Release build in $BUILD (default build-release, below
# the checkout) when it has none, builds the relay program and the subscriber driver.
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$root/build-release}
case $BUILD in /*) ;; *) BUILD=$root/$BUILD ;; esac
export BUILD
for tool in wrk nginx taskset python3 g++; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINTOR_BENCH=ON \
        -DVINTOR_TESTS=OFF >/dev/null
fi
ninja -C "$BUILD" Vintor_RelayServer >/dev/null
mkdir -p "$BUILD/drivers"
if [ ! -x "$BUILD/drivers/subscribers" ] ||
    [ "$root/bench/drivers/subscribers.cpp" -nt "$BUILD/drivers/subscribers" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$BUILD/drivers/subscribers" \
        "$root/bench/drivers/subscribers.cpp"
fi
if [ ! -x "$BUILD/drivers/floor" ] ||
    [ "$root/bench/drivers/floor.cpp" -nt "$BUILD/drivers/floor" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -o "$BUILD/drivers/floor" "$root/bench/drivers/floor.cpp"
fi
# The floor with batched submission (io_uring), where liburing is installed (scripts/deps.sh).
if [ -f /usr/include/liburing.h ] && { [ ! -x "$BUILD/drivers/floor-uring" ] ||
    [ "$root/bench/drivers/floor.cpp" -nt "$BUILD/drivers/floor-uring" ]; }; then
    g++ -std=c++20 -O2 -Wall -Wextra -DFLOOR_URING -o "$BUILD/drivers/floor-uring" \
        "$root/bench/drivers/floor.cpp" -luring
fi
