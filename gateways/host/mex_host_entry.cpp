// The call of a program that has its gateway linked in: the unit tests.
#include "mex.h"
#include "mex_host.hpp"

namespace cellpost::mex_host {

CallResult call(int outputs, const std::vector<Value>& inputs) { return call(&mexFunction, outputs, inputs); }

}  // namespace cellpost::mex_host
