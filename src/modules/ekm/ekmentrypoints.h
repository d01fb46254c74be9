#pragma once

// What the ekm module's C entry points share: the answer hand-out and the
// guard that runs a call on the current set-up. Used by yvoekm.cpp and by
// the module's test build, whose entry points sit in front of the same
// workings.

#include "ekmmodule.h"

#include "common/extension/ekmwire.h"
#include "common/extension/moduleslot.h"

#include <memory>

namespace tesk::ekm::entry {

using Slot = tesk::Extension::ModuleSlot<EkmModule>;

// Hands the map out and returns its "rc".
inline qint16 answer(QVariantMap** output, QVariantMap&& map)
{
    const qint16 code = qint16(map.value(key::rc()).toInt());
    return tesk::Extension::handOut(output, std::move(map), code);
}

inline QVariantMap failure(const char* text)
{
    return {{key::rc(), int(rc::NotRunning)}, {key::error(), QString::fromLatin1(text)}};
}

inline QVariantMap messageOf(const QVariantMap* message)
{
    return message ? *message : QVariantMap();
}

// What yvo_setup does: a second set-up replaces the first, which answers its
// pending requests.
inline qint16 setUp(Slot& slot, QVariantMap* setup, QVariantMap** output)
{
    try {
        QVariantMap result;
        slot.setUp([&] { return EkmModule::create(setup ? *setup : QVariantMap(), &result); });
        return answer(output, std::move(result));
    } catch (...) {
        return answer(output, failure("The ekm module could not be set up"));
    }
}

// Runs the call on the current set-up; a failure answer when there is none
// or the call throws.
template<typename Call>
qint16 withModule(const Slot& slot, QVariantMap** output, Call&& call)
{
    try {
        const std::shared_ptr<EkmModule> module = slot.current();
        if (!module)
            return answer(output, failure("The ekm module is not set up"));
        return answer(output, call(*module));
    } catch (...) {
        return answer(output, failure("The ekm module failed unexpectedly"));
    }
}

} // namespace tesk::ekm::entry
