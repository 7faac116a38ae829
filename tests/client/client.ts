// A small client of the service, written as the host's web interface would:
// typed from the served description, without casts. It only has to compile.
import createClient from "openapi-fetch";
import type { components, paths } from "./api";

type Deployment = components["schemas"]["Deployment"];
type CreateRequest = components["schemas"]["CreateDeploymentRequest"];

const client = createClient<paths, "application/json">({
  baseUrl: "http://127.0.0.1:8080",
  headers: { "X-NB-User-ID": "demo" },
});

const finished = new Set<Deployment["status"]>(["succeeded", "failed", "canceled", "stopped"]);

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function firstOnlinePod(): Promise<string | undefined> {
  const { data, error } = await client.GET("/api/v1/devices");
  if (error) {
    throw new Error(error.error);
  }
  return data.find((pod) => pod.online)?.serialNumber;
}

// The pre-deployment check: the memory left beside the model, when it could be read.
export async function memoryLeft(serialNumber: string): Promise<number | undefined> {
  const { data, error } = await client.GET("/api/v1/deployments/requirements", {
    params: { query: { serialNumber, contextLength: 200000 } },
  });
  if (error) {
    throw new Error(error.error);
  }
  if (!data.online) {
    console.log(`${serialNumber} is offline: ${data.error}`);
    return undefined;
  }
  return "resources" in data ? data.remainingMemoryBytes : undefined;
}

// Deploys with custom settings; a 409 that asks to confirm is confirmed once.
export async function deploy(serialNumber: string): Promise<string> {
  const request: CreateRequest = {
    serialNumber,
    mode: "custom",
    parameters: { concurrency: 4, contextLength: 200000 },
  };
  let answer = await client.POST("/api/v1/deployments", { body: request });
  if (answer.response.status === 409 && answer.error && "requiresConfirmation" in answer.error) {
    const asked = answer.error;
    console.log(`confirming: ${asked.reasons.join("; ")}`);
    const protectedIds = "protectedProcessIds" in asked ? asked.protectedProcessIds : [];
    answer = await client.POST("/api/v1/deployments", {
      body: {
        ...request,
        stopExisting: true,
        stopProtected: protectedIds.length > 0,
        protectedProcessIds: protectedIds,
      },
    });
  }
  if (answer.error) {
    throw new Error("error" in answer.error ? answer.error.error : "not confirmed");
  }
  const created = answer.data;
  return "records" in created ? created.records[0].id : created.id;
}

export async function follow(id: string): Promise<Deployment> {
  for (;;) {
    const { data, error } = await client.GET("/api/v1/deployments/{id}", {
      params: { path: { id } },
    });
    if (error) {
      throw new Error(error.error);
    }
    console.log(`${data.progress}% ${data.stage}: ${data.message}`);
    if (finished.has(data.status)) {
      return data;
    }
    await sleep(1000);
  }
}

export async function piAgentFile(id: string): Promise<string> {
  const { data, error } = await client.GET("/api/v1/deployments/{id}/pi-agent-config", {
    params: { path: { id } },
  });
  if (error) {
    throw new Error(error.error);
  }
  const models = Object.values(data.config.providers).flatMap((provider) => provider.models);
  return `${data.path}: ${models.map((model) => model.id).join(", ")}`;
}

export async function stopStartDelete(id: string): Promise<void> {
  const stopped = await client.POST("/api/v1/deployments/{id}/stop", { params: { path: { id } } });
  if (stopped.error) {
    throw new Error(stopped.error.error);
  }
  const started = await client.POST("/api/v1/deployments/{id}/start", {
    params: { path: { id } },
  });
  if (started.error) {
    throw new Error(started.error.error);
  }
  console.log(`start: ${started.data.status}`);
  const deleted = await client.DELETE("/api/v1/deployments/{id}", { params: { path: { id } } });
  if (deleted.error) {
    throw new Error(deleted.error.error);
  }
}
