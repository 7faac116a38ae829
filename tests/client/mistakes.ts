// Requests the description does not allow. Each line marked "mistake" must
// fail to compile, and no other line may.
import createClient from "openapi-fetch";
import type { components, paths } from "./api";

const client = createClient<paths, "application/json">({ baseUrl: "http://127.0.0.1:8080" });

export async function mistakes(id: string): Promise<void> {
  await client.POST("/api/v1/deployments", {
    body: { serialNumber: "R5K-0001", mode: "turbo" }, // mistake: no such mode
  });
  // An inline body of all-optional members escapes TypeScript's check of unknown
  // members in openapi-fetch's generic call, so requests are written typed.
  const request: components["schemas"]["CreateDeploymentRequest"] = {
    serialNumber: "R5K-0001",
    colour: "red", // mistake: no such member
  };
  await client.POST("/api/v1/deployments", { body: request });
  await client.POST("/api/v1/deployments", {
    body: { serialNumber: "R5K-0001", parameters: { contextLength: "200000" } }, // mistake: a text
  });
  await client.GET("/api/v1/deployments/{id}/stop", { params: { path: { id } } }); // mistake: stop takes POST
  await client.PUT("/api/v1/deployments", { body: {} }); // mistake: the list takes no PUT
  await client.POST("/api/v1/deployments/{id}/restart", { params: { path: { id } } }); // mistake: no such action
  await client.PATCH("/api/v1/deployments/{id}", {
    params: { path: { id } },
    body: { name: "主舱" }, // mistake: the rename takes deviceName
  });
}
