#pragma once

#include "common/foundation/exception.h"

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace testsupport {

// The message of the tesk::Exception the call throws, or "no exception";
// checks the exception code too when one is given.
inline QString thrownMessage(const std::function<void()>& call, std::optional<int> code = std::nullopt)
{
    try {
        call();
    } catch (const tesk::Exception& e) {
        if (code) {
            EXPECT_EQ(e.getExceptionCode(), *code);
        }
        return e.message();
    }
    return QStringLiteral("no exception");
}

} // namespace testsupport
