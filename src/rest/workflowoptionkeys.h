#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>

// The vocabulary of workflow-option descriptors: the "wf_options" list of a
// workflow template, its keys and its option types. Read-only; any thread.
namespace tesk::rest::wfoption {

inline const QString WF_OPTIONS_KEY = QStringLiteral("wf_options");
inline const QString TYPE_KEY = QStringLiteral("type");
inline const QString ID_KEY = QStringLiteral("id");
inline const QString DISPLAY_NAME_KEY = QStringLiteral("display_name");
inline const QString VALIDATOR_KEY = QStringLiteral("validator");
inline const QString FIELDS_KEY = QStringLiteral("fields");
inline const QString VALUES_KEY = QStringLiteral("values");

inline const QString GROUP_TYPE = QStringLiteral("group");
inline const QString FEATURE_TYPE = QStringLiteral("feature");
inline const QString OBJECT_LIST_TYPE = QStringLiteral("objectlist");
inline const QString SELECT_TYPE = QStringLiteral("select");
inline const QString SELECT_LIST_TYPE = QStringLiteral("selectlist");
inline const QString STRING_TYPE = QStringLiteral("string");
inline const QString STRING_LIST_TYPE = QStringLiteral("stringlist");
inline const QString BOOL_TYPE = QStringLiteral("bool");
inline const QString NUMBER_TYPE = QStringLiteral("number");
inline const QString REGEX_TYPE = QStringLiteral("regex");
inline const QString REPEATER_TYPE = QStringLiteral("repeater");
inline const QString STATICTEXT_TYPE = QStringLiteral("statictext");
inline const QString ROW_TYPE = QStringLiteral("row");
inline const QString ADVANCED_SETTING_TYPE = QStringLiteral("advanced_setting");

// Every type a descriptor's "type" may name.
inline const QSet<QString> ALLOWED_TYPES{GROUP_TYPE, FEATURE_TYPE, OBJECT_LIST_TYPE, SELECT_TYPE, SELECT_LIST_TYPE,
    STRING_TYPE, STRING_LIST_TYPE, BOOL_TYPE, NUMBER_TYPE, REGEX_TYPE, REPEATER_TYPE, STATICTEXT_TYPE, ROW_TYPE,
    ADVANCED_SETTING_TYPE};

// The container types, whose descriptors carry a "fields" list.
inline const QSet<QString> TYPE_WITH_FIELDS{
    GROUP_TYPE, OBJECT_LIST_TYPE, FEATURE_TYPE, REPEATER_TYPE, ROW_TYPE, ADVANCED_SETTING_TYPE};

} // namespace tesk::rest::wfoption
