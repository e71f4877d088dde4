/* The MEX host interface as the gateways use it, served by the substitute
 * host in this directory (mex_host.cpp). Gateways built against this header
 * run in unit tests on machines without MATLAB or GNU Octave; built against
 * a real host's own mex.h they become MEX files. Only the calls that the
 * gateways make are offered. */
#ifndef CELLPOST_SUBSTITUTE_MEX_H
#define CELLPOST_SUBSTITUTE_MEX_H

#include <stddef.h>
#if !defined(__cplusplus)
#include <stdbool.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
#define CELLPOST_MEX_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define CELLPOST_MEX_PRINTF_FORMAT
#endif

/* A host with 64-bit indices exports the call that takes an mwSize length
 * under the name of its 7.3 API, as the real host's header maps it; the
 * other calls keep their names. */
#define mxGetString mxGetString_730
#define mxCreateStructMatrix mxCreateStructMatrix_730
#define mxSetFieldByNumber mxSetFieldByNumber_730

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;

#if defined(__cplusplus)
extern "C" {
#endif

/* A new 1x1 double array; reclaimed by the host when the call ends unless
 * it is returned through an output slot. */
mxArray* mxCreateDoubleScalar(double value);
/* A new 1xN character array of the bytes of a terminated string, each
 * byte one character (the gateways pass ASCII); reclaimed as above. */
mxArray* mxCreateString(const char* text);
/* A new m x n struct array with the named fields, every field of every
 * element the empty double array []; reclaimed as above. */
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** fieldnames);
/* Makes `value` field `fieldnumber` (0-based, in the order of the names) of
 * element `index` (0-based, column order) of a struct array; the value then
 * belongs to the struct array. */
void mxSetFieldByNumber(mxArray* array, mwIndex index, int fieldnumber, mxArray* value);
size_t mxGetNumberOfElements(const mxArray* array);
/* The number of rows. */
size_t mxGetM(const mxArray* array);
bool mxIsChar(const mxArray* array);
/* True for a 1x1 array of any class. */
bool mxIsScalar(const mxArray* array);
/* The first element as a double (a character's code); 0 for an empty array. */
double mxGetScalar(const mxArray* array);
/* Copies a character array, column by column and in UTF-8, into `buffer`
 * and terminates it. 0 when every character and the terminator fit into
 * `length` bytes; 1 otherwise (the buffer then holds the characters that
 * fit), and 1 for an array that is not a character array. */
int mxGetString(const mxArray* array, char* buffer, mwSize length);
/* True when the array is of the named class: "char", "double", "string" or
 * "struct". */
bool mxIsClass(const mxArray* array, const char* class_name);
/* Reclaims an array that the gateway created before the call ends. */
void mxDestroyArray(mxArray* array);
/* Calls a function of the host by name; 0 on success, with the results in
 * `plhs`. The substitute host offers "char" of a string array (its elements
 * as the rows of a character array, padded with blanks); any other call
 * fails and sets no result. */
int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* function_name);
/* Formats like printf into the host's command window. */
int mexPrintf(const char* format, ...) CELLPOST_MEX_PRINTF_FORMAT;

/* Entry points that a gateway defines. */
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void mexfilerequiredapiversion(unsigned int* built_by_release, unsigned int* target_api_version);

#if defined(__cplusplus)
}
#endif

#endif
