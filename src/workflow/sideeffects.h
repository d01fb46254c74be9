#pragma once

#include <QtCore/QString>

namespace tesk::workflow {

// Whether the expression, run on a script engine, can neither change
// anything that outlives its evaluation (objects, bindings, state inside
// the engine) nor leave work to run after it. Conservative: true only
// for expressions made of literals, names, property reads, operators and
// calls of a fixed set of methods and functions that change nothing, with no
// bracket closed before it is opened; the array methods that call back
// (map, filter, sort, ...) may take, as their first argument, a function
// written in the expression whose body returns such an expression. False
// for everything else, however harmless. Any thread.
bool isSideEffectFree(const QString& expression);

// Whether the name can be a parameter that stands for a global variable of
// that name: an ASCII identifier that is no reserved word, literal name,
// "eval", "arguments" or read-only global ("undefined", "NaN", "Infinity").
// Any thread.
bool isParameterName(const QString& name);

} // namespace tesk::workflow
