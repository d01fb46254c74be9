#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::workflow {

// One evaluation request: the caller owns it (usually on its stack) and
// hands it by pointer to the evaluator's thread, which fills isOk and error.
struct EvaluationInfo
{
    // The script, placeholders already replaced.
    QString expression;
    // Global variables of the script for this evaluation only.
    QVariantMap variables;
    // The truth value of the result; false when the script failed.
    bool isOk = false;
    // Why the script failed; empty when it ran.
    QString error;
};

} // namespace tesk::workflow

Q_DECLARE_METATYPE(tesk::workflow::EvaluationInfo*)
