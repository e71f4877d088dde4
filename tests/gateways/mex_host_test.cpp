// The substitute host answers the host calls as the gateways rely on them.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mex.h"
#include "mex_host.hpp"

namespace {

// The body of the module under test, set by each test.
std::function<void(int, mxArray**, int, const mxArray**)> body;

}  // namespace

// Forwards to body, so every test can give the one mexFunction of this program its own behaviour.
// body has to be set before call(), because calling an empty std::function throws
// std::bad_function_call.
extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    body(nlhs, plhs, nrhs, prhs);
}

namespace cellpost::mex_host {
namespace {

TEST(MexHost, GetStringReportsWhetherTextAndTerminatorFit) {
    body = [](int, mxArray**, int, const mxArray** in) {
        // Filled with 'x', so a terminator found later must have been written by mxGetString. Four
        // bytes take three characters and the terminator, which makes "abc" the longest text that
        // fits.
        char buffer[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(mxGetString(in[0], buffer, sizeof buffer), 0);  // "abc"
        EXPECT_STREQ(buffer, "abc");
        EXPECT_EQ(mxGetString(in[1], buffer, sizeof buffer), 1);  // "abcd": no room for the terminator
        EXPECT_STREQ(buffer, "abc");
        EXPECT_EQ(mxGetString(in[2], buffer, sizeof buffer), 0);  // ''
        EXPECT_STREQ(buffer, "");
        EXPECT_EQ(mxGetString(in[3], buffer, sizeof buffer), 1);  // a number is no text
        EXPECT_EQ(mxGetString(in[4], buffer, sizeof buffer), 0);  // 2x1 in column order
        EXPECT_STREQ(buffer, "ab");
        // A length of 3 leaves two bytes for text. 'a' takes one and the next character needs two,
        // so it is dropped whole instead of being cut in the middle of its UTF-8 sequence.
        EXPECT_EQ(mxGetString(in[5], buffer, 3), 1);  // u"a\u00e9" is 3 bytes in UTF-8
        EXPECT_STREQ(buffer, "a");
        EXPECT_EQ(mxGetString(in[5], buffer, sizeof buffer), 0);
        EXPECT_STREQ(buffer, "a\xc3\xa9");
    };
    // The position in this list is the index into in[] above, so the two have to be changed
    // together.
    const CallResult result = call(0, {text("abc"), text("abcd"), text(""), number(1), characters(2, 1, "ab"),
                                       text(u"a\u00e9")});
    // An exception in the body is caught and only recorded in the result. Without this check the
    // expectations after the throw would be skipped unnoticed.
    EXPECT_FALSE(result.threw);
}

TEST(MexHost, ClassesShapesAndScalars) {
    body = [](int, mxArray**, int, const mxArray** in) {
        EXPECT_TRUE(mxIsChar(in[0]));
        EXPECT_FALSE(mxIsChar(in[1]));
        EXPECT_TRUE(mxIsScalar(in[0]));   // 'a'
        EXPECT_TRUE(mxIsScalar(in[1]));   // 3.5
        EXPECT_FALSE(mxIsScalar(in[2]));  // 1x2
        EXPECT_FALSE(mxIsScalar(in[3]));  // []
        // The scalar of a character array is its character code, 97 for 'a'.
        EXPECT_EQ(mxGetScalar(in[0]), 97.0);
        EXPECT_EQ(mxGetScalar(in[1]), 3.5);
        // With several elements the first one counts, here 7 of {7, 8}; the empty array on the
        // next line gives 0.
        EXPECT_EQ(mxGetScalar(in[2]), 7.0);
        EXPECT_EQ(mxGetScalar(in[3]), 0.0);
        EXPECT_EQ(mxGetNumberOfElements(in[2]), 2U);
        EXPECT_EQ(mxGetNumberOfElements(in[3]), 0U);
        EXPECT_EQ(mxGetM(in[2]), 1U);
        EXPECT_EQ(mxGetM(in[3]), 0U);
        // The 2x3 character array reports its row count, neither its 3 columns nor its 6
        // characters.
        EXPECT_EQ(mxGetM(in[4]), 2U);
    };
    call(0, {text("a"), number(3.5), numbers(1, 2, {7, 8}), numbers(0, 0, {}), characters(2, 3, "abcdef")});
}

TEST(MexHost, StringArraysAndTheirCharConversion) {
    body = [](int, mxArray**, int, const mxArray** in) {
        EXPECT_TRUE(mxIsClass(in[0], "string"));
        EXPECT_FALSE(mxIsChar(in[0]));
        // Elements of a string array are whole texts, so "cell.csv" is a scalar despite its eight
        // characters.
        EXPECT_TRUE(mxIsScalar(in[0]));
        EXPECT_EQ(mxGetNumberOfElements(in[1]), 2U);
        EXPECT_TRUE(mxIsClass(in[2], "char"));
        EXPECT_TRUE(mxIsClass(in[3], "double"));
        EXPECT_FALSE(mxIsClass(in[2], "string"));
        char buffer[16];
        EXPECT_EQ(mxGetString(in[0], buffer, sizeof buffer), 1);  // not a character array

        // mexCallMATLAB takes its inputs as non-const pointers, while the inputs of a module are
        // const; the cast only bridges the two signatures.
        mxArray* scalar[1] = {const_cast<mxArray*>(in[0])};
        mxArray* made[1] = {nullptr};
        ASSERT_EQ(mexCallMATLAB(1, made, 1, scalar, "char"), 0);
        EXPECT_TRUE(mxIsChar(made[0]));
        EXPECT_EQ(mxGetString(made[0], buffer, sizeof buffer), 0);
        EXPECT_EQ(std::string(buffer), "cell.csv");
        mxDestroyArray(made[0]);

        // Two elements become two rows, padded: column order "ab", "b ".
        mxArray* pair[1] = {const_cast<mxArray*>(in[1])};
        ASSERT_EQ(mexCallMATLAB(1, made, 1, pair, "char"), 0);
        // The character array is as wide as the longest text: 2 rows of 2 columns, with "b" padded
        // by one space.
        EXPECT_EQ(mxGetNumberOfElements(made[0]), 4U);
        EXPECT_EQ(mxGetString(made[0], buffer, sizeof buffer), 0);
        EXPECT_EQ(std::string(buffer), "abb ");

        // Only "char" of a string array is offered.
        mxArray* chars[1] = {const_cast<mxArray*>(in[2])};
        // Cleared so that the last check can show that the refused calls leave the output slot
        // alone.
        made[0] = nullptr;
        EXPECT_NE(mexCallMATLAB(1, made, 1, chars, "char"), 0);
        EXPECT_NE(mexCallMATLAB(1, made, 1, scalar, "upper"), 0);
        EXPECT_EQ(made[0], nullptr);
    };
    call(0, {string_scalar("cell.csv"), strings(1, 2, {"ab", "b"}), text("x"), number(1)});
}

TEST(MexHost, HandsBackOutputsAndCommandWindowText) {
    body = [](int nlhs, mxArray** out, int, const mxArray**) {
        EXPECT_EQ(nlhs, 2);
        // Slot 0 is deliberately left unset: it must come back as an output without a value, not
        // as an empty array.
        out[1] = mxCreateDoubleScalar(4.0);
        mxCreateDoubleScalar(9.0);  // not returned: reclaimed by the host
        mexPrintf("%s%d\n", ": value ", 4);
    };
    const CallResult result = call(2, {});
    ASSERT_EQ(result.outputs.size(), 2U);
    EXPECT_FALSE(result.outputs[0].has_value());
    ASSERT_TRUE(result.outputs[1].has_value());
    EXPECT_EQ(result.outputs[1]->numbers, std::vector<double>{4.0});
    EXPECT_EQ(result.printed, ": value 4\n");

    // No output requested still leaves one slot, as MATLAB does; exceptions are caught.
    body = [](int, mxArray**, int, const mxArray**) { throw 1; };
    const CallResult thrown = call(0, {});
    EXPECT_EQ(thrown.outputs.size(), 1U);
    EXPECT_TRUE(thrown.threw);
    // The call before printed ": value 4\n", so the empty text shows that each result holds just
    // the output of its own call.
    EXPECT_EQ(thrown.printed, "");
}

TEST(MexHost, StructArraysHoldTheFieldsTheyAreGiven) {
    body = [](int, mxArray** out, int, const mxArray**) {
        const char* names[] = {"segment", "kind"};
        mxArray* rows = mxCreateStructMatrix(3, 1, 2, names);
        EXPECT_TRUE(mxIsClass(rows, "struct"));
        EXPECT_FALSE(mxIsChar(rows));
        EXPECT_EQ(mxGetNumberOfElements(rows), 3U);
        EXPECT_EQ(mxGetScalar(rows), 0.0);
        // The element comes first and the field number second, both counted from zero: this is
        // "segment" of the first row, the next call "kind" of the third.
        mxSetFieldByNumber(rows, 0, 0, mxCreateDoubleScalar(2.0));
        mxSetFieldByNumber(rows, 2, 1, mxCreateString("R"));
        // Outside the elements or the fields: nothing is set.
        mxSetFieldByNumber(rows, 3, 0, mxCreateDoubleScalar(9.0));
        // The names are numbered 0 and 1, so field 2 is the first one past the end, as element 3
        // is above.
        mxSetFieldByNumber(rows, 0, 2, mxCreateDoubleScalar(9.0));
        out[0] = rows;
    };
    const CallResult result = call(1, {});
    ASSERT_TRUE(result.outputs[0].has_value());
    // A reference into result, which therefore has to stay alive for the checks below.
    const Value& rows = *result.outputs[0];
    EXPECT_EQ(rows.array_class, ArrayClass::structure);
    EXPECT_EQ(rows.rows, 3U);
    EXPECT_EQ(rows.columns, 1U);
    EXPECT_EQ(rows.field_names, (std::vector<std::string>{"segment", "kind"}));
    ASSERT_NE(rows.field(0, "segment"), nullptr);
    EXPECT_EQ(rows.field(0, "segment")->numbers, std::vector<double>{2.0});
    ASSERT_NE(rows.field(2, "kind"), nullptr);
    EXPECT_EQ(rows.field(2, "kind")->array_class, ArrayClass::character);
    EXPECT_EQ(rows.field(2, "kind")->characters, u"R");
    // A field never set is [].
    for (std::size_t element : {0U, 1U}) {
        const Value* kind = rows.field(element, "kind");
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(kind->array_class, ArrayClass::numeric);
        EXPECT_EQ(kind->elements(), 0U);
    }
    // A missing element or an unknown name gives a null pointer, which keeps it apart from an
    // existing field that was never set.
    EXPECT_EQ(rows.field(3, "segment"), nullptr);
    EXPECT_EQ(rows.field(0, "flag"), nullptr);
}

}  // namespace
}  // namespace cellpost::mex_host
