// Stands in for the page until the real one is built: it shows the product
// name and proves that scripts from the page's own origin run.
const app = document.getElementById('app');
app.innerHTML = '<h1>Thornvale</h1><p>The launcher page is not built yet.</p>';
document.documentElement.dataset.ready = 'true';
