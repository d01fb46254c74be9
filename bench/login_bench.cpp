// How long one account's login takes while other threads keep logging in to
// another account, beside the same login while as many threads only hash
// (the same load on the processors, no lock), with the product's password
// hash cost. A login that hashed under the lockout lock would also wait for
// the queued hashes of the other account; ours waits for none.

#include "rest/userdirectorykeys.h"
#include "users/userfeature.h"

#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

using tesk::rest::User;
using tesk::rest::UserDirectory;
using tesk::rest::UserFeature;

namespace {

User account(const UserFeature& feature, const QString& name, const QString& password)
{
    const QString salt = UserFeature::createSalt();
    User user;
    user.name = name;
    user.settings = {{QStringLiteral("salt"), salt}, {QStringLiteral("password"), feature._hashPassword(password, salt)}};
    return user;
}

// Median milliseconds of `rounds` logins of the user.
double medianLoginMs(UserFeature& feature, const User& user, const UserDirectory& directory, int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!feature.validateUser(user, directory, QStringLiteral("right"), QStringLiteral("127.0.0.1")))
            std::fprintf(stderr, "login refused\n");
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main()
{
    constexpr int rounds = 15;
    const int others = int(std::max(2u, std::thread::hardware_concurrency()) - 1);
    UserFeature feature(nullptr, QString());
    UserDirectory directory;
    directory.setId(1);
    // Failures never lock here: the others keep hashing all the time.
    directory.settings = {{tesk::rest::directorykey::LOCKOUT_ATTEMPTS, 1000000},
                          {tesk::rest::directorykey::LOCKOUT_TIMEOUT, 1}};
    const User measured = account(feature, QStringLiteral("measured"), QStringLiteral("right"));
    const User busy = account(feature, QStringLiteral("busy"), QStringLiteral("right"));

    const double alone = medianLoginMs(feature, measured, directory, rounds);

    // The median login while `others` threads run the load.
    const auto under = [&](const std::function<void()>& load) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < others; ++i) {
            threads.emplace_back([&] {
                while (!stop.load())
                    load();
            });
        }
        const double ms = medianLoginMs(feature, measured, directory, rounds);
        stop = true;
        for (std::thread& t : threads)
            t.join();
        return ms;
    };
    const QString busySalt = busy.settings.value(QStringLiteral("salt")).toString();
    const QString busyHash = busy.settings.value(QStringLiteral("password")).toString();
    const double hashing = under([&] { UserFeature::verifyPassword(QStringLiteral("wrong"), busySalt, busyHash); });
    const double loggingIn = under(
        [&] { feature.validateUser(busy, directory, QStringLiteral("wrong"), QStringLiteral("127.0.0.1")); });

    std::printf("login of one account, median of %d (ms)\n", rounds);
    std::printf("  alone:                                       %8.1f\n", alone);
    std::printf("  while %2d threads only hash (baseline):      %8.1f\n", others, hashing);
    std::printf("  while %2d threads log in to another account: %8.1f  (%.2f x baseline)\n", others, loggingIn,
                loggingIn / hashing);
    return 0;
}
