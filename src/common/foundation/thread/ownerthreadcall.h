#pragma once

#include <functional>
#include <type_traits>

class QObject;

namespace tesk {

// Runs the work on the thread the owner lives on and returns when it is
// done: at once on the calling thread when that is the owner's thread or
// when the owner's thread is not running (not started yet, or finished),
// otherwise as a queued call the caller waits for. A call queued to a thread
// that ends before serving it runs on the caller instead, so no caller waits
// for a thread that is gone. What the work throws on the owner's thread
// reaches the caller as a plain tesk::Exception. Any thread.
void runOnOwnerThread(QObject* owner, const std::function<void()>& work);

// The same for work with a result, which is handed back to the caller.
template<typename Work>
auto callOnOwnerThread(QObject* owner, Work&& work) -> std::invoke_result_t<Work>
{
    using Result = std::invoke_result_t<Work>;
    if constexpr (std::is_void_v<Result>) {
        runOnOwnerThread(owner, std::forward<Work>(work));
    } else {
        Result result{};
        runOnOwnerThread(owner, [&] { result = work(); });
        return result;
    }
}

} // namespace tesk
