// The texts written as job.tpl and service.tpl where the scratch directory lacks them, in the
// template engine's language.
//
// Every text that comes from the job, keys included, is written through `quote` (or `toJson`
// for the volume records), and every number through `add (float64 ...)`, so no job text can
// reach the YAML unquoted and add members to the object. Maps the template fills from the
// job's metadata are first gathered in a dict with the template's own entries set last: a
// user's label or annotation cannot repeat or replace a key the plugin writes (the "user"
// annotation names the job's owner after a restart).

#include <kubernetes_plugin/KubernetesTemplating.hpp>

namespace job_launcher::impls::kubernetes::templating {

namespace {

constexpr char kVersionPrefix[] = "# Version: ";

// The body after the version line; it begins with the line break that ends that line.
constexpr char kJobTemplateBody[] = R"TPL(
apiVersion: batch/v1
kind: Job
metadata:
  {{- with .Job.metadata.job.annotations }}
  annotations:
    {{- range $key, $value := . }}
    {{ quote $key }}: {{ quote $value }}
    {{- end }}
  {{- end }}
  labels:
    {{- $labels := dict }}
    {{- range $key, $value := .Job.metadata.job.labels }}{{ $labels = set $labels $key $value }}{{ end }}
    {{- $labels = set $labels "app.kubernetes.io/managed-by" "launcher" }}
    {{- with .Job.instanceId }}{{ $labels = set $labels "launcher-instance-id" . }}{{ end }}
    {{- with .Job.submissionId }}{{ $labels = set $labels "launcher-submission-id" . }}{{ end }}
    {{- range $key, $value := $labels }}
    {{ quote $key }}: {{ quote $value }}
    {{- end }}
  generateName: {{ quote (or .Job.generateName "") }}
spec:
  backoffLimit: 0
  template:
    metadata:
      annotations:
        {{- $annotations := dict }}
        {{- range $key, $value := .Job.metadata.pod.annotations }}{{ $annotations = set $annotations $key $value }}{{ end }}
        {{- range $index, $tag := .Job.tags }}{{ $annotations = set $annotations (printf "USER_TAG_%d" $index) $tag }}{{ end }}
        {{- $annotations = set $annotations "stdin" (or .Job.stdin "") }}
        {{- $annotations = set $annotations "user" (or .Job.user "") }}
        {{- $annotations = set $annotations "name" (or .Job.name "") }}
        {{- $annotations = set $annotations "service_ports" (or .Job.servicePortsJson "") }}
        {{- with .Job.metadata }}{{ $annotations = set $annotations "user_metadata" (toJson .) }}{{ end }}
        {{- range $key, $value := $annotations }}
        {{ quote $key }}: {{ quote $value }}
        {{- end }}
      {{- $podLabels := dict }}
      {{- range $key, $value := .Job.metadata.pod.labels }}{{ $podLabels = set $podLabels $key $value }}{{ end }}
      {{- with .Job.instanceId }}{{ $podLabels = set $podLabels "launcher-instance-id" . }}{{ end }}
      {{- with $podLabels }}
      labels:
        {{- range $key, $value := . }}
        {{ quote $key }}: {{ quote $value }}
        {{- end }}
      {{- end }}
      generateName: {{ quote (or .Job.generateName "") }}
    spec:
      {{- with .Job.host }}
      nodeName: {{ quote . }}
      {{- end }}
      restartPolicy: Never
      shareProcessNamespace: {{ if .Job.shareProcessNamespace }}true{{ else }}false{{ end }}
      {{- with .Job.volumes }}
      volumes:
        {{- range . }}
        - {{ toJson . }}
        {{- end }}
      {{- end }}
      {{- $selector := dict }}
      {{- range .Job.placementConstraints }}{{ $selector = set $selector .name (or .value "") }}{{ end }}
      {{- with $selector }}
      nodeSelector:
        {{- range $key, $value := . }}
        {{ quote $key }}: {{ quote $value }}
        {{- end }}
      {{- end }}
      {{- with .Job.container }}
      {{- if or (hasKey . "runAsUserId") (hasKey . "runAsGroupId") (hasKey . "supplementalGroupIds") }}
      securityContext:
        {{- if hasKey . "runAsUserId" }}
        runAsUser: {{ add (float64 .runAsUserId) }}
        {{- end }}
        {{- if hasKey . "runAsGroupId" }}
        runAsGroup: {{ add (float64 .runAsGroupId) }}
        {{- end }}
        {{- if hasKey . "supplementalGroupIds" }}
        supplementalGroups: [ {{ range $index, $id := .supplementalGroupIds }}{{ if $index }}, {{ end }}{{ add (float64 $id) }}{{ end }} ]
        {{- end }}
      {{- end }}
      {{- end }}
      {{- with .Job.serviceAccountName }}
      serviceAccountName: {{ quote . }}
      {{- end }}
      {{- $podInitContainers := .Job.metadata.pod.initContainers }}
      initContainers:{{ if not (or .Job.initContainers $podInitContainers) }} []{{ end }}
        {{- range .Job.initContainers }}
        - name: {{ quote (or .name "") }}
          image: {{ quote (or .image "") }}
          {{- if .command }}
          command:
            - "/bin/sh"
          args:
            - "-c"
            {{- $line := .command }}{{ if .args }}{{ $line = printf "%v %v" .command (join " " .args) }}{{ end }}
            - {{ quote $line }}
          {{- else }}
          {{- with .exe }}
          command:
            - {{ quote . }}
          {{- end }}
          {{- with .args }}
          args:
            {{- range . }}
            - {{ quote . }}
            {{- end }}
          {{- end }}
          {{- end }}
          {{- with .environment }}
          env:
            {{- range . }}
            - name: {{ quote (or .name "") }}
              value: {{ quote (or .value "") }}
            {{- end }}
          {{- end }}
          {{- with .mounts }}
          volumeMounts:
            {{- range . }}
            - {{ toJson . }}
            {{- end }}
          {{- end }}
          {{- if or (hasKey . "runAsUserId") (hasKey . "runAsGroupId") }}
          securityContext:
            {{- if hasKey . "runAsUserId" }}
            runAsUser: {{ add (float64 .runAsUserId) }}
            {{- end }}
            {{- if hasKey . "runAsGroupId" }}
            runAsGroup: {{ add (float64 .runAsGroupId) }}
            {{- end }}
          {{- end }}
        {{- end }}
        {{- range $podInitContainers }}
        - {{ toJson . }}
        {{- end }}
      containers:
        - name: "vx-launcher-container"
          image: {{ quote (or .Job.container.image "") }}
          {{- if .Job.command }}
          command:
            - "/bin/sh"
          args:
            - "-c"
            {{- $line := .Job.command }}{{ if .Job.args }}{{ $line = printf "%v %v" .Job.command (join " " .Job.args) }}{{ end }}
            - {{ quote $line }}
          {{- else }}
          {{- with .Job.exe }}
          command:
            - {{ quote . }}
          {{- end }}
          {{- with .Job.args }}
          args:
            {{- range . }}
            - {{ quote . }}
            {{- end }}
          {{- end }}
          {{- end }}
          stdin: {{ if .Job.stdin }}true{{ else }}false{{ end }}
          stdinOnce: true
          {{- with .Job.workingDirectory }}
          workingDir: {{ quote . }}
          {{- end }}
          {{- $secrets := list }}
          {{- range .Job.config }}{{ if eq .name "secret" }}{{ $parts := splitList ":" (or .value "") }}{{ if eq (len $parts) 3 }}{{ $secrets = append $secrets $parts }}{{ end }}{{ end }}{{ end }}
          {{- if or .Job.environment $secrets }}
          env:
            {{- range .Job.environment }}
            - name: {{ quote (or .name "") }}
              value: {{ quote (or .value "") }}
            {{- end }}
            {{- range $secrets }}
            - name: {{ quote (last .) }}
              valueFrom:
                secretKeyRef:
                  name: {{ quote (first .) }}
                  key: {{ quote (first (slice . 1)) }}
            {{- end }}
          {{- end }}
          {{- $ports := list }}
          {{- range .Job.exposedPorts }}{{ if hasKey . "publishedPort" }}{{ $ports = append $ports . }}{{ end }}{{ end }}
          {{- with $ports }}
          ports:
            {{- range . }}
            - containerPort: {{ add (float64 .targetPort) }}
              hostPort: {{ add (float64 .publishedPort) }}
              {{- with .protocol }}
              protocol: {{ quote . }}
              {{- end }}
            {{- end }}
          {{- end }}
          {{- $limits := dict }}
          {{- $requests := dict }}
          {{- range .Job.resourceLimits }}
          {{- if eq .type "cpuCount" }}{{ $limits = set $limits "cpu" (quote (or .value "")) }}{{ end }}
          {{- if eq .type "CPU Request" }}{{ $requests = set $requests "cpu" (quote (or .value "")) }}{{ end }}
          {{- if eq .type "memory" }}{{ $limits = set $limits "memory" (quote (printf "%vM" (or .value ""))) }}{{ end }}
          {{- if eq .type "Memory Request" }}{{ $requests = set $requests "memory" (quote (printf "%vM" (or .value ""))) }}{{ end }}
          {{- if eq .type "NVIDIA GPUs" }}{{ $count := add (float64 (or .value "0")) }}{{ if ne $count 0 }}{{ $limits = set $limits "nvidia.com/gpu" $count }}{{ end }}{{ end }}
          {{- if eq .type "AMD GPUs" }}{{ $count := add (float64 (or .value "0")) }}{{ if ne $count 0 }}{{ $limits = set $limits "amd.com/gpu" $count }}{{ end }}{{ end }}
          {{- end }}
          {{- if or $limits $requests }}
          resources:
            {{- with $requests }}
            requests:
              {{- range $key, $value := . }}
              {{ quote $key }}: {{ $value }}
              {{- end }}
            {{- end }}
            {{- with $limits }}
            limits:
              {{- range $key, $value := . }}
              {{ quote $key }}: {{ $value }}
              {{- end }}
            {{- end }}
          {{- end }}
          {{- if .Job.volumes }}
          volumeMounts:
            {{- range .Job.volumeMounts }}
            - {{ toJson . }}
            {{- end }}
          {{- end }}
          {{- with .Job.container }}
          {{- if or .capabilitiesAdd .capabilitiesDrop }}
          securityContext:
            capabilities:
              {{- with .capabilitiesAdd }}
              add:
                {{- range . }}
                - {{ quote . }}
                {{- end }}
              {{- end }}
              {{- with .capabilitiesDrop }}
              drop:
                {{- range . }}
                - {{ quote . }}
                {{- end }}
              {{- end }}
          {{- end }}
          {{- end }}
)TPL";

constexpr char kServiceTemplateBody[] = R"TPL(
apiVersion: v1
kind: Service
metadata:
  name: {{ quote (or .Job.serviceName "") }}
  {{- with .Job.metadata.service.annotations }}
  annotations:
    {{- range $key, $value := . }}
    {{ quote $key }}: {{ quote $value }}
    {{- end }}
  {{- end }}
  labels:
    {{- $labels := dict }}
    {{- range $key, $value := .Job.metadata.service.labels }}{{ $labels = set $labels $key $value }}{{ end }}
    {{- $labels = set $labels "app.kubernetes.io/managed-by" "launcher" }}
    {{- $labels = set $labels "job-name" (or .Job.id "") }}
    {{- with .Job.instanceId }}{{ $labels = set $labels "launcher-instance-id" . }}{{ end }}
    {{- range $key, $value := $labels }}
    {{ quote $key }}: {{ quote $value }}
    {{- end }}
spec:
  {{- $ports := list }}
  {{- range .Job.exposedPorts }}{{ if not (hasKey . "publishedPort") }}{{ $ports = append $ports . }}{{ end }}{{ end }}
  {{- if $ports }}
  ports:
    {{- range $index, $port := $ports }}
    - name: {{ quote (printf "port%d" $index) }}
      protocol: {{ quote (or $port.protocol "") }}
      port: {{ add (float64 $port.targetPort) }}
      targetPort: {{ add (float64 $port.targetPort) }}
    {{- end }}
  {{- else }}
  ports: []
  {{- end }}
  selector:
    "job-name": {{ quote (or .Job.id "") }}
  clusterIP: ""
  type: NodePort
)TPL";

}  // namespace

const std::string& builtInJobTemplate() {
  static const std::string text =
      std::string(kVersionPrefix) + kExpectedTemplateVersion + kJobTemplateBody;
  return text;
}

const std::string& builtInServiceTemplate() {
  static const std::string text =
      std::string(kVersionPrefix) + kExpectedTemplateVersion + kServiceTemplateBody;
  return text;
}

}  // namespace job_launcher::impls::kubernetes::templating
