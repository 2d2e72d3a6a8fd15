// The one-shot template commands of vexmoor-kubernetes-launcher, run instead of the plugin
// service: generate writes the built-in job.tpl and service.tpl into the scratch path where they
// are missing, validate renders both with a sample job, and diff compares the scratch path's
// files with the built-in texts. Results go to standard output, problems to the log; each
// returns the exit status (0, or 1 when a step failed).

#ifndef KUBERNETES_PLUGIN_TEMPLATE_COMMANDS_HPP
#define KUBERNETES_PLUGIN_TEMPLATE_COMMANDS_HPP

namespace job_launcher::impls::kubernetes::template_commands {

int generateTemplates();
int validateTemplates();
int diffTemplates();

}  // namespace job_launcher::impls::kubernetes::template_commands

#endif  // KUBERNETES_PLUGIN_TEMPLATE_COMMANDS_HPP
