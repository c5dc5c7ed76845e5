// Runs a few independent pieces of one job at once, for the writers of a
// large profile's files: the first on the calling thread, each other on a
// thread of its own, or in turn when no thread can be had. An exception in
// a piece is thrown again in the caller once every piece has ended, as if
// the pieces had run there.
#ifndef TALMER_SIDE_BY_SIDE_H
#define TALMER_SIDE_BY_SIDE_H

#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace talmer {

inline void run_side_by_side(const std::vector<std::function<void()>>& pieces) {
    std::vector<std::exception_ptr> failed(pieces.size());
    auto run = [&](std::size_t i) {
        try {
            pieces[i]();
        } catch (...) {
            failed[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(pieces.size());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        try {
            threads.emplace_back(run, i);
        } catch (const std::system_error&) {
            run(i);
        }
    }
    if (!pieces.empty()) run(0);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
}

}  // namespace talmer

#endif
