// Evaluations per second of typical transition expressions through the
// script evaluation pool, beside the same figures of the evaluator it
// replaced (a copy kept in legacyevaluator.cpp), measured in the same run.

#include "legacyevaluator.h"
#include "workflow/evaluationinfo.h"
#include "workflow/evaluationpool.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using tesk::workflow::EvaluationInfo;

namespace {

struct Request
{
    QString expression;
    QVariantMap variables;
};

// Expressions as a run hands them to the pool once their placeholders are
// filled: texts become literals, numbers digits, anything else a variable.
const std::vector<Request>& typicalRequests()
{
    static const std::vector<Request> requests{
        {QStringLiteral("'DB' == 'DB'"), {}},
        {QStringLiteral("errorMessage == ''"), {{QStringLiteral("errorMessage"), QString()}}},
        {QStringLiteral("200 >= 400 || 'GET' === 'POST'"), {}},
        {QStringLiteral("item.state === 'done' && item.count > 0"),
         {{QStringLiteral("item"), QVariantMap{{QStringLiteral("state"), QStringLiteral("done")},
                                               {QStringLiteral("count"), 3}}}}},
        {QStringLiteral("'application/pdf'.indexOf('pdf') !== -1"), {}},
    };
    return requests;
}

// An array sorted with a callback written in the expression: it changes
// nothing outside its evaluation and runs on the engine that stays.
const std::vector<Request>& callbackRequests()
{
    static const std::vector<Request> requests{
        {QStringLiteral("[3, 1, 2].sort(function (a, b) { return a - b; })[0] === 1"), {}},
    };
    return requests;
}

// A script that declares a variable: run as a script it would change the
// engine's state; its declaration is its own when it runs as a function on
// the engine that stays.
const std::vector<Request>& stateChangingRequests()
{
    static const std::vector<Request> requests{
        {QStringLiteral("var order = [3, 1, 2]; order.sort()[0] === 1"), {}},
    };
    return requests;
}

struct Figure
{
    double perSecond;
    // Evaluations that failed although their expression is sound.
    int failed;
};

template <typename Pool>
Figure measure(Pool& pool, int callers, int perCaller, const std::vector<Request>& requests)
{
    std::atomic<int> failed{0};
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < perCaller; ++i) {
                const Request& request = requests[size_t(c + i) % requests.size()];
                EvaluationInfo info;
                info.expression = request.expression;
                info.variables = request.variables;
                pool.evaluate(&info);
                if (!info.error.isEmpty())
                    ++failed;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return {double(callers) * perCaller * 1e9 / double(clock.nsecsElapsed()), failed.load()};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void compare(const char* label, int callers, int perCaller, const std::vector<Request>& requests, int rounds)
{
    std::vector<double> baseline;
    std::vector<double> current;
    int baselineFailed = 0;
    int currentFailed = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            legacy::EvaluationPool pool(4);
            pool.init();
            const Figure figure = measure(pool, callers, perCaller, requests);
            pool.deinit();
            baseline.push_back(figure.perSecond);
            baselineFailed += figure.failed;
        }
        {
            tesk::workflow::EvaluationPool pool(4);
            pool.init();
            const Figure figure = measure(pool, callers, perCaller, requests);
            pool.deinit();
            current.push_back(figure.perSecond);
            currentFailed += figure.failed;
        }
    }
    const double before = median(baseline);
    const double after = median(current);
    std::printf("%-30s %8d %11.0f %11.0f %7.2f %14d %13d\n", label, callers, before, after, after / before,
                baselineFailed, currentFailed);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    constexpr int rounds = 5;
    std::printf("evaluation pool of 4; evaluations per second, median of %d rounds; wrong: failed evaluations of "
                "sound expressions, all rounds\n",
                rounds);
    std::printf("%-30s %8s %11s %11s %7s %14s %13s\n", "expressions", "callers", "baseline", "current", "ratio",
                "baseline wrong", "current wrong");
    std::fflush(stdout);
    compare("typical", 1, 20000, typicalRequests(), rounds);
    compare("typical", 4, 10000, typicalRequests(), rounds);
    compare("typical", 16, 2500, typicalRequests(), rounds);
    compare("sort with a callback", 1, 5000, callbackRequests(), rounds);
    compare("sort with a callback", 4, 2500, callbackRequests(), rounds);
    compare("may change the engine's state", 1, 200, stateChangingRequests(), rounds);
    compare("may change the engine's state", 4, 100, stateChangingRequests(), rounds);
    return 0;
}
