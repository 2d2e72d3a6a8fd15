/* The template engine's C interface: loads the job and service templates of one directory,
 * renders them for a job, checks their declared versions and the objects they render.
 *
 * Texts passed in are counted: the engine reads exactly `length` bytes from `data` (no NUL is
 * needed; a NUL byte is data) and keeps nothing of them after the call, except the directory
 * given to InitializeTemplating. Every text handed back is a new block from malloc, NUL-ended,
 * that the caller owns and releases with free (or EcrFreeString); NULL means "no result".
 *
 * InitializeTemplating comes first; after it every function may be called from any thread at
 * the same time. A render works on a private copy of the templates taken when it starts, so a
 * reload never changes a render that is under way. */

#ifndef TEMPLATE_ENGINE_TEMPLATE_ENGINE_H
#define TEMPLATE_ENGINE_TEMPLATE_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A borrowed text: `length` bytes from `data`. A NULL `data` with length 0 is the empty text;
 * a negative length, or NULL with a positive length, is refused with an error. */
typedef struct TemplateText {
  const char* data;
  int64_t length;
} TemplateText;

/* On success `rendered` is set (an empty output is ""), `error` is NULL and `warning` is set
 * only when a pull secret was asked for and could not be added. On failure only `error`. */
typedef struct TemplateRenderResult {
  char* rendered;
  char* error;
  char* warning;
} TemplateRenderResult;

/* Both NULL: the file declares the expected version. Only `warning`: a compatible version
 * that differs. Only `error`: an incompatible or unreadable declaration. */
typedef struct TemplateVersionResult {
  char* warning;
  char* error;
} TemplateVersionResult;

/* On success `rendered` is set and `warnings` holds one line per finding (each ended by a
 * line break), or NULL when there is none. A failure before rendering sets only `error`; a
 * failure after it (the output is not YAML, or the object cannot be checked) sets `rendered`
 * and `error`. */
typedef struct TemplateValidateResult {
  char* rendered;
  char* warnings;
  char* error;
} TemplateValidateResult;

/* Records `directory` and parses every "*.tpl" file directly in it into the template set.
 * Returns NULL, or the error text (no template file, a parse error). */
char* InitializeTemplating(TemplateText directory);

/* Parses the recorded directory again and puts the new set in place only when every file
 * parsed; on an error the templates in force stay. Returns NULL or the error text. */
char* ReloadTemplating(void);

/* Renders the template `name` (a file name such as "job.tpl", or a defined name) with the data
 * {"Job": job JSON object}, trimmed of white space at both ends; when `pullSecret` is not
 * empty, the rendered Job lists it under spec.template.spec.imagePullSecrets. */
TemplateRenderResult RenderTemplate(TemplateText name, TemplateText jobJson,
                                    TemplateText pullSecret);

/* Compares the version that the first line of the template file `name` declares
 * ("# Version: X.Y.Z") with `expectedVersion` (strictly major.minor.patch). */
TemplateVersionResult ValidateTemplateVersion(TemplateText name, TemplateText expectedVersion);

/* The version check, a render without pull secret, a check for blank lines, and for "job.tpl"
 * and "service.tpl" the checks of the rendered Job or Service object. */
TemplateValidateResult ValidateTemplate(TemplateText name, TemplateText jobJson,
                                        TemplateText expectedVersion);

/* The ECR functions: AWS calls made with the default credential chain (environment, shared
 * files, web identity, container endpoint, instance metadata) for the given region (NULL or ""
 * reads AWS_REGION). Texts in are NUL-ended and borrowed; a NULL text is the empty text. Each
 * returns 0 and sets its result out-parameters, or 1 and sets `code` ("TIMEOUT", "NETWORK",
 * "AUTH_FAILED", "NO_CREDENTIALS" or "OTHER") and `message`. An out-parameter that is NULL is
 * skipped; the others receive new texts (release them with EcrFreeString) only on the paths
 * named, and are never read. `timeoutSeconds` (1 to 3600) bounds each AWS request; it is
 * checked before any AWS access. No secret key, session token or web identity token appears
 * in a message. Any thread, at the same time. */

/* An authorization token for the account's default registry: the password that goes with the
 * user name "AWS", and the registry endpoint AWS gives with it ("" when none). */
int EcrGetAuthorizationToken(const char* region, int timeoutSeconds, char** token,
                             char** proxyEndpoint, char** code, char** message);

/* The resource tags of each repository of `repositoryArnsJson` (a JSON array of ARN texts),
 * one after the other within an overall budget of timeoutSeconds x (ARNs + 1):
 * `repositoriesJson` is [{"name","arn","tags":{...}}...] and `skippedJson` is
 * [{"name","reason","code"}...] for the repositories that could not be read (code "NOT_FOUND"
 * for one that does not exist). A time-out or network failure fails the whole call. */
int EcrFetchRepositoryTags(const char* region, const char* repositoryArnsJson, int timeoutSeconds,
                           char** repositoriesJson, char** skippedJson, char** code,
                           char** message);

/* The ARN of the credentials in use (STS GetCallerIdentity). */
int EcrGetCallerIdentity(const char* region, int timeoutSeconds, char** arn, char** code,
                         char** message);

/* Releases a text returned by the engine; NULL is ignored. */
void EcrFreeString(char* text);

#ifdef __cplusplus
}
#endif

#endif /* TEMPLATE_ENGINE_TEMPLATE_ENGINE_H */
