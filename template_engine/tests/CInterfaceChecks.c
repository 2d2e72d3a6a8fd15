/* The engine's C interface used from C, as the plugin's bridge uses it: counted texts in,
 * every result released with free. The caller provides a directory holding job.tpl,
 * service.tpl, helpers.tpl (the define job.tpl includes) and empty.tpl (white space only),
 * and calls this before the engine is initialised. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <template_engine/TemplateEngine.h>

/* Drives the C entry points in one fixed sequence and writes mismatches as lines of text into the
   caller's buffer, so a failed check does not stop the run. The EXPECT macros call fail, which
   works on the file-level variables that templateEngineCChecks sets before its first check; two
   runs at once would mix their reports. The first render must come before InitializeTemplating
   because it expects the error of an engine not yet set up, while the later renders and
   validations need the directory that call supplies. Result texts are freed only after the checks
   have read them. */
static char* gReport;
static size_t gReportSize;
static int gFailures;

/* Finds the end of the report with strlen, so the buffer must hold a terminated text from the
   start. snprintf gets only the room left: with 100 bytes and 90 used, 9 characters and the NUL
   fit. A full buffer cuts the text, but the failure still counts. */
static void fail(int line, const char* what, const char* got) {
  size_t used = strlen(gReport);
  ++gFailures;
  if (used < gReportSize)
    snprintf(gReport + used, gReportSize - used, "line %d: %s (got %s%s%s)\n", line, what,
             got ? "\"" : "", got ? got : "NULL", got ? "\"" : "");
}

/* The argument is evaluated twice on a failure, so pass a variable, not a call that allocates. It
   must be a char pointer, since fail prints it. */
#define EXPECT_NULL(value)                               \
  do {                                                   \
    if ((value) != NULL)                                 \
      fail(__LINE__, #value " should be NULL", (value)); \
  } while (0)

/* The expected text must be a string literal, because it is pasted into the message at compile
   time. NULL is tested first, as strcmp may not be given one. */
#define EXPECT_TEXT(value, expected)                                 \
  do {                                                               \
    if ((value) == NULL || strcmp((value), (expected)) != 0)         \
      fail(__LINE__, #value " should be \"" expected "\"", (value)); \
  } while (0)

#define EXPECT_CONTAINS(value, part)                                  \
  do {                                                                \
    if ((value) == NULL || strstr((value), (part)) == NULL)           \
      fail(__LINE__, #value " should contain \"" part "\"", (value)); \
  } while (0)

/* Copies no bytes: the result points into the caller's memory, which must outlive the engine call
   that reads it. */
static TemplateText text(const char* data, size_t length) {
  TemplateText result;
  result.data = data;
  result.length = (int64_t)length;
  return result;
}

/* Measures up to the first NUL, so a text with a NUL inside must go through text with an explicit
   length. */
static TemplateText literal(const char* data) {
  return text(data, strlen(data));
}

/* Accepts NULL for any of the three, since free ignores it; callers need not know which fields a
   result filled. */
static void release(char* a, char* b, char* c) {
  free(a);
  free(b);
  free(c);
}

/* The report needs room for at least one byte, since it is emptied before anything else. Returns
   the number of failed checks, 0 when all passed. */
int templateEngineCChecks(const char* directory, char* report, size_t reportSize) {
  TemplateRenderResult render;
  TemplateVersionResult version;
  TemplateValidateResult check;
  char* error;
  char* buffer;
  size_t directoryLength = strlen(directory);
  /* Counted texts need no NUL: every text below is followed by bytes that are not its own. */
  static const char job[] = "{\"name\": \"job1\"}GARBAGE";
  /* A length of 11 passes "pull-secret", and a length of 0 passes no secret at all. */
  static const char secret[] = "pull-secretXYZ";
  static const char name[] = "job.tplXYZ";

  gReport = report;
  gReportSize = reportSize;
  gFailures = 0;
  report[0] = '\0';

  EcrFreeString(NULL);

  render = RenderTemplate(literal("job.tpl"), literal("{}"), literal(""));
  EXPECT_NULL(render.rendered);
  EXPECT_TEXT(render.error, "template engine not initialized");
  EXPECT_NULL(render.warning);
  release(render.rendered, render.error, render.warning);

  /* The directory followed by more path, read only up to its length. */
  buffer = malloc(directoryLength + 16);
  memcpy(buffer, directory, directoryLength);
  /* Nine bytes are the eight of "/job.tpl" and a NUL, within the 16 reserved. An engine reading on
     to the NUL would take a file's path for the directory. */
  memcpy(buffer + directoryLength, "/job.tpl", 9);
  error = InitializeTemplating(text(buffer, directoryLength));
  /* The engine keeps its own copy of the directory. */
  memset(buffer, 'x', directoryLength);
  free(buffer);
  EXPECT_NULL(error);
  free(error);

  error = ReloadTemplating();
  EXPECT_NULL(error);
  free(error);

  /* Seven bytes give "job.tpl" and sixteen give the JSON object up to its closing brace. One byte
     more would bring in the garbage and break the JSON. */
  render = RenderTemplate(text(name, 7), text(job, 16), text(secret, 0));
  EXPECT_TEXT(render.rendered,
              "# Version: 2.5.0\nkind: Job\nspec:\n  template:\n    spec:\n      containers:\n"
              "        - name: job1");
  EXPECT_NULL(render.error);
  EXPECT_NULL(render.warning);
  release(render.rendered, render.error, render.warning);

  /* A NUL byte is part of the text, not its end. */
  render = RenderTemplate(text("job.tpl\0", 8), text(job, 16), text(NULL, 0));
  EXPECT_NULL(render.rendered);
  EXPECT_CONTAINS(render.error, "no template named");
  release(render.rendered, render.error, render.warning);

  /* JSON null is accepted as data, while the array further down is refused. An empty rendering is
     "" and not NULL, which is how success differs from failure. */
  render = RenderTemplate(literal("empty.tpl"), literal("null"), literal(""));
  EXPECT_TEXT(render.rendered, "");
  EXPECT_NULL(render.error);
  EXPECT_NULL(render.warning);
  release(render.rendered, render.error, render.warning);

  render = RenderTemplate(text(name, 7), text(job, 16), text(secret, 11));
  EXPECT_CONTAINS(render.rendered, "imagePullSecrets:");
  /* The entry goes in as a quoted text, which ends where the counted secret ends. */
  EXPECT_CONTAINS(render.rendered, "- name: \"pull-secret\"");
  EXPECT_NULL(render.error);
  EXPECT_NULL(render.warning);
  release(render.rendered, render.error, render.warning);

  /* A secret that cannot be placed is only a warning: the rendering is returned as well, without
     the secret. */
  render = RenderTemplate(literal("service.tpl"), text(job, 16), text(secret, 11));
  EXPECT_TEXT(render.rendered, "# Version: 2.5.0\nkind: Service\nmetadata:\n  name: job1-svc");
  EXPECT_NULL(render.error);
  EXPECT_TEXT(render.warning,
              "image pull secret \"pull-secret\" not injected: rendered job has no "
              "spec.template.spec");
  release(render.rendered, render.error, render.warning);

  render = RenderTemplate(literal("job.tpl"), literal("[]"), literal(""));
  EXPECT_NULL(render.rendered);
  EXPECT_CONTAINS(render.error, "not an object");
  EXPECT_NULL(render.warning);
  release(render.rendered, render.error, render.warning);

  version = ValidateTemplateVersion(literal("job.tpl"), literal("2.5.0"));
  EXPECT_NULL(version.warning);
  EXPECT_NULL(version.error);
  free(version.warning);
  free(version.error);

  /* The three calls differ only in the expected version: an equal one gives neither text, a newer
     patch level a warning, and another major version an error without a warning. */
  version = ValidateTemplateVersion(literal("job.tpl"), literal("2.5.1"));
  EXPECT_CONTAINS(version.warning, "does not include bug fixes available in version 2.5.1");
  EXPECT_NULL(version.error);
  free(version.warning);
  free(version.error);

  version = ValidateTemplateVersion(literal("job.tpl"), literal("3.0.0"));
  EXPECT_NULL(version.warning);
  EXPECT_CONTAINS(version.error, "is incompatible with expected version 3.0.0");
  free(version.warning);
  free(version.error);

  check = ValidateTemplate(literal("service.tpl"), text(job, 16), literal("2.5.0"));
  EXPECT_TEXT(check.rendered, "# Version: 2.5.0\nkind: Service\nmetadata:\n  name: job1-svc");
  EXPECT_CONTAINS(check.warnings, "metadata.labels not found");
  EXPECT_NULL(check.error);
  release(check.rendered, check.warnings, check.error);

  /* The same template renders to "" through RenderTemplate. Here the undeclared version is an
     error, and no rendering is handed out. */
  check = ValidateTemplate(literal("empty.tpl"), literal("{}"), literal("2.5.0"));
  EXPECT_NULL(check.rendered);
  EXPECT_NULL(check.warnings);
  EXPECT_CONTAINS(check.error, "has no declared version");
  release(check.rendered, check.warnings, check.error);

  return gFailures;
}
